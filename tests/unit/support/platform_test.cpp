#include "support/platform/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/core/error.hpp"

namespace tarnwick::platform {
namespace {

// Sets or clears environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
private:
    const char* name_;
    std::optional<std::string> old_;
};

const AppId keltool{"", "Morvane", "keltool"};

TEST(UserDirs, FollowXdgOnlyWhenAbsolute) {
    struct Case { const char* xdg; const char* home; const char* data; const char* config; };
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/keltool", "/x/data/keltool"},
        {nullptr, "/home/u", "/home/u/.local/share/keltool", "/home/u/.config/keltool"},
        {"relative/dir", "/home/u", "/home/u/.local/share/keltool", "/home/u/.config/keltool"},
        {"", "/home/u", "/home/u/.local/share/keltool", "/home/u/.config/keltool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg ? c.xdg : "(unset)");
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.xdg), config("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(data_dir(keltool), std::filesystem::path(c.data));
        EXPECT_EQ(config_dir(keltool), std::filesystem::path(c.config));
    }
}

TEST(UserDirs, NameIsLowerCasedWithoutBlanks) {
    ScopedEnv home("HOME", "/home/u"), data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(data_dir({"org", "Some Org", "My App 2"}), std::filesystem::path("/home/u/.local/share/myapp2"));
}

TEST(UserDirs, RelativeHomeFallsBackToThePasswordDatabase) {
    ScopedEnv home("HOME", "not/absolute"), data("XDG_DATA_HOME", nullptr);
    const auto dir = data_dir(keltool);
    if (dir) {
        EXPECT_TRUE(dir->is_absolute());
        EXPECT_EQ(dir->filename(), "keltool");
        EXPECT_NE(dir->string().find("/.local/share/"), std::string::npos);
    }
}

TEST(UserDirs, ComeFromTheEnvironmentAloneOnlyWithoutThePasswordDatabase) {
    struct Case { const char* home; const char* data; const char* config; bool from_environment; };
    const Case cases[] = {
        {"/home/u", nullptr, nullptr, true},
        {nullptr, "/x/data", "/x/config", true},
        {"relative", "/x/data", "/x/config", true},
        {nullptr, "/x/data", nullptr, false},
        {"relative", nullptr, "/x/config", false},
        {"", "/x/data", "relative", false},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home), data("XDG_DATA_HOME", c.data), config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(user_dirs_from_environment(), c.from_environment)
            << (c.home ? c.home : "(unset)") << " " << (c.data ? c.data : "(unset)") << " "
            << (c.config ? c.config : "(unset)");
    }
}

TEST(TempDir, UsesTmpdirWhenSetAndNotEmpty) {
    {
        ScopedEnv tmp("TMPDIR", "/var/scratch");
        EXPECT_EQ(temp_dir(), std::filesystem::path("/var/scratch"));
    }
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv tmp("TMPDIR", value);
        EXPECT_EQ(temp_dir(), std::filesystem::path("/tmp"));
    }
}

TEST(MadeWhenRead, TellsTheKernelsFilesFromStoredOnes) {
    const std::pair<std::string, bool> cases[] = {
        {"/proc/version", true}, {"/proc/self/status", true}, {"/sys", true}, {current_exe().string(), false}};
    for (const auto& [path, made] : cases) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(made_when_read(fd), made) << path;
        ::close(fd);
    }
}

TEST(CurrentExe, IsThisTestBinary) {
    const auto exe = current_exe();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_TRUE(std::filesystem::exists(exe));
    EXPECT_EQ(exe.filename(), "unit_support");
}

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tarnwick-platform-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path dir_;
};

TEST_F(ReplaceFile, PutsTheStagedFileInPlace) {
    write(dir_ / "app.new", "new build");
    write(dir_ / "app", "old build");
    replace_file(dir_ / "app.new", dir_ / "app");
    EXPECT_EQ(read(dir_ / "app"), "new build");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "app.new"));
}

TEST_F(ReplaceFile, MissingStagedFileFailsWithTheOsText) {
    write(dir_ / "app", "old build");
    try {
        replace_file(dir_ / "absent", dir_ / "app");
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
    EXPECT_EQ(read(dir_ / "app"), "old build");
}

TEST(BrokenPipe, IsIgnored) {
    ignore_broken_pipe();
    struct sigaction current{};
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);  // would have killed the process otherwise
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    enable_console_colour();
}

// In a child, as the limit holds for the whole process: the write past it fails, and the child lives to say so.
TEST(FileSizeLimit, FailsTheWriteInsteadOfEndingTheProcess) {
    const std::string path = (std::filesystem::path(::testing::TempDir()) / "tarnwick-fsize-probe").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ignore_file_size_limit();
        const rlimit one_byte{1, 1};
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &one_byte) != 0) _exit(2);
        const bool first = write(fd, "xy", 2) == 1;  // up to the limit
        const bool refused = write(fd, "y", 1) == -1 && errno == EFBIG;
        _exit(first && refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink(path.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarnwick::platform
