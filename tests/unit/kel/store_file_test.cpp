// Reading and writing keys.json on disk: the missing-file notice, OS error texts, and saves that
// never leave a partial file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "kel-client/src/keys_format.hpp"
#include "kel-client/src/refresh.hpp"
#include "kel-client/src/store_file.hpp"
#include "kel_test_support.hpp"
#include "support/core/error.hpp"

namespace {

using kel_test::fault_of;
using kel_client::ApplicationLogin;
using kel_client::KeyInfo;
using kel_client::load_store;
using kel_client::save_store;
using kel_test::ScratchDir;

std::size_t entries_in(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(StoreFile, MissingFileOrFolderIsTheEmptyStoreWithOneNoticeAndNothingCreated) {
    ScratchDir dir;
    for (const auto& file : {dir.dir() / "keys.json", dir.dir() / "absent" / "keltool" / "keys.json"}) {
        testing::internal::CaptureStderr();
        const KeyInfo store = load_store(file);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "keys file not found, creating\n");
        EXPECT_TRUE(store.hosts.empty());
    }
    EXPECT_EQ(entries_in(dir.dir()), 0u);
}

TEST(StoreFile, FailuresCarryTheSystemsText) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.dir() / "keys.json");
    EXPECT_EQ(fault_of([&] { load_store(dir.dir() / "keys.json"); }),
              "cannot read " + (dir.dir() / "keys.json").string() + ": not a regular file (a folder)");
    EXPECT_EQ(fault_of([&] { load_store(std::nullopt); }), "Could not find data directory");
    EXPECT_EQ(fault_of([&] { save_store(KeyInfo{}, std::nullopt); }), "Could not find data directory");
    kel_test::write_text(dir.dir() / "file", "x");
    EXPECT_EQ(fault_of([&] { save_store(KeyInfo{}, dir.dir() / "file" / "keys.json"); }),
              "Not a directory (os error 20)");
    // a file where the data folder should be is a broken setup, not a missing store
    testing::internal::CaptureStderr();
    EXPECT_EQ(fault_of([&] { load_store(dir.dir() / "file" / "keys.json"); }), "Not a directory (os error 20)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StoreFile, SaveCreatesTheFolderAndAPrivateFile) {
    ScratchDir dir;
    const auto file = dir.dir() / "share" / "keltool" / "keys.json";
    KeyInfo store;
    store.hosts["forge.test"] = ApplicationLogin{"me", "secret"};
    save_store(store, file);

    EXPECT_EQ(kel_test::read_text(file), kel_client::write_store(store));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(file.parent_path()), 1u);  // no temporary file left behind
    EXPECT_EQ(std::get<ApplicationLogin>(load_store(file).hosts.at("forge.test")).token, "secret");
}

TEST(StoreFile, SaveThroughALinkReplacesTheTargetAndKeepsTheLink) {
    ScratchDir dir;
    const auto real = dir.dir() / "dotfiles" / "keys.json";
    const auto link = dir.dir() / "share" / "keltool" / "keys.json";
    KeyInfo store;
    store.hosts["forge.test"] = ApplicationLogin{"me", "old"};
    save_store(store, real);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(real, link);

    store.hosts["forge.test"] = ApplicationLogin{"me", "new"};
    save_store(store, link);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::get<ApplicationLogin>(load_store(real).hosts.at("forge.test")).token, "new");
    EXPECT_EQ(entries_in(real.parent_path()), 1u);
}

// A write that fails part way (here: the file-size limit) must leave the old store whole.
TEST(StoreFile, FailedWriteLeavesTheOldFileWhole) {
    ScratchDir dir;
    const auto file = dir.dir() / "keys.json";
    const std::string old_text = R"({"hosts":{}})";
    kel_test::write_text(file, old_text);
    KeyInfo big;
    big.hosts["forge.test"] = ApplicationLogin{"me", std::string(4096, 't')};

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const std::string fault = fault_of([&] { save_store(big, file); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(fault, "File too large (os error 27)");
    EXPECT_EQ(kel_test::read_text(file), old_text);
    EXPECT_EQ(entries_in(dir.dir()), 1u);
}

using kel_client::store_file::ReadFailure;

// What read_whole throws for `file`, or nullopt where it reads it.
std::optional<std::pair<ReadFailure::Cause, std::string>> read_failure(const std::filesystem::path& file) {
    try {
        kel_client::store_file::read_whole(file);
    } catch (const ReadFailure& e) {
        return std::pair(e.cause(), e.message());
    }
    return std::nullopt;
}

// A bound socket at `path`, closed with the object.
struct BoundSocket {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    explicit BoundSocket(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    }
    ~BoundSocket() { ::close(fd); }
};

// Only a regular file is read, and nothing waits: what else stands at the path, links followed, fails at once,
// naming the file and what it is.
TEST(StoreFile, OnlyARegularFileIsReadAndNothingWaits) {
    ScratchDir dir;
    const auto fifo = dir.dir() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open to read would wait for one
    const auto device = dir.dir() / "device";
    std::filesystem::create_symlink("/dev/zero", device);  // read to its end, it would never end
    const auto socket = dir.dir() / "socket";
    const BoundSocket bound(socket);
    const auto folder = dir.dir() / "folder";
    std::filesystem::create_directory(folder);
    const auto link_to_fifo = dir.dir() / "link";
    std::filesystem::create_symlink(fifo, link_to_fifo);
    const std::pair<std::filesystem::path, std::string_view> cases[] = {
        {fifo, "a FIFO"}, {device, "a character device"}, {socket, "a socket"}, {folder, "a folder"},
        {link_to_fifo, "a FIFO"},
    };
    for (const auto& [file, kind] : cases) {
        const auto started = std::chrono::steady_clock::now();
        const auto failure = read_failure(file);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << file;
        ASSERT_TRUE(failure) << file;
        EXPECT_EQ(failure->first, ReadFailure::Cause::not_a_store) << file;
        EXPECT_EQ(failure->second, "cannot read " + file.string() + ": not a regular file (" + std::string(kind) + ")");
    }
}

// A file is read up to the bound and no further: one byte past it fails, naming the file and the bound.
TEST(StoreFile, AFileLargerThanTheBoundIsNotRead) {
    ScratchDir dir;
    const auto file = dir.dir() / "keys.json";
    const auto bound = kel_client::store_file::max_read_bytes;
    EXPECT_EQ(bound, 4u << 20);
    kel_test::write_text(file, std::string(bound, ' '));
    EXPECT_EQ(kel_client::store_file::read_whole(file)->size(), bound);
    kel_test::write_text(file, std::string(bound + 1, ' '));
    const auto failure = read_failure(file);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, ReadFailure::Cause::not_a_store);
    EXPECT_EQ(failure->second,
              "cannot read " + file.string() + ": larger than 4 MiB (4194304 bytes), the most that is read of it");
}

// What the system refuses this user is told apart from its other errors, which say nothing of the file's rights.
TEST(StoreFile, ARefusalIsToldApartFromTheSystemsOtherErrors) {
    ScratchDir dir;
    const auto file = dir.dir() / "keys.json";
    kel_test::write_text(file, "{}");
    if (::geteuid() != 0) {
        std::filesystem::permissions(file, std::filesystem::perms::none);
        EXPECT_EQ(read_failure(file),
                  std::pair(ReadFailure::Cause::refused, std::string("Permission denied (os error 13)")));
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    std::vector<int> taken;
    rlimit few = saved;
    few.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    const auto failure = read_failure(file);
    for (const int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(failure, std::pair(ReadFailure::Cause::system, std::string("Too many open files (os error 24)")));
}

// Keeps this user from writing `path` while it lives: by the immutable flag as root, whom permissions do not stop,
// else by taking away the write permission.
class WriteRefused {
public:
    explicit WriteRefused(std::filesystem::path path) : path_(std::move(path)) {
        if (::geteuid() != 0) {
            std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::remove);
            in_force_ = true;
        } else {
            in_force_ = set_immutable(true);
        }
    }
    ~WriteRefused() {
        if (::geteuid() != 0)
            std::filesystem::permissions(path_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
        else if (in_force_)
            set_immutable(false);
    }
    WriteRefused(const WriteRefused&) = delete;
    WriteRefused& operator=(const WriteRefused&) = delete;

    bool in_force() const noexcept { return in_force_; }
    // What the system says when it refuses the write.
    static std::string refusal() {
        return ::geteuid() == 0 ? "Operation not permitted (os error 1)" : "Permission denied (os error 13)";
    }

private:
    bool set_immutable(bool on) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    }

    std::filesystem::path path_;
    bool in_force_ = false;
};

// Whether another open of `file` would have to wait for its lock right now.
bool locked_elsewhere(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    return held;
}

// Where the system refuses the lock file's write, a lock file there is taken through a read-only descriptor, and
// without one nothing is held and the refusal is said; a path that is no file fails as before.
TEST(StoreLock, IsTakenReadOnlyWhereItMayNotBeWrittenAndGoneWithoutWhereItMayNotBeMade) {
    ScratchDir dir;
    const auto now = std::chrono::steady_clock::now();
    const auto lock_file = dir.dir() / "keltool" / "keys.json.lock";
    std::filesystem::create_directories(lock_file.parent_path());
    {
        const WriteRefused refused(lock_file.parent_path());
        if (!refused.in_force()) GTEST_SKIP() << "the file system here takes no immutable flag";
        const kel_client::store_file::Lock lock(lock_file, now);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.unavailable(), WriteRefused::refusal());
        EXPECT_FALSE(std::filesystem::exists(lock_file));
    }
    kel_test::write_text(lock_file, "");
    {
        const WriteRefused refused(lock_file);
        const kel_client::store_file::Lock lock(lock_file, now);
        EXPECT_TRUE(lock.held());
        EXPECT_EQ(lock.unavailable(), std::nullopt);
        EXPECT_TRUE(locked_elsewhere(lock_file));
    }
    EXPECT_FALSE(locked_elsewhere(lock_file));
    EXPECT_EQ(fault_of([&] { kel_client::store_file::Lock(lock_file / "keys.json.lock", now); }),
              "cannot make or open " + (lock_file / "keys.json.lock").string() + ": Not a directory (os error 20)");
}

// A lock file that is a folder, or a link to where none can be made, is named in the failure.
TEST(StoreLock, AFailureNamesTheLockFile) {
    ScratchDir dir;
    const auto now = std::chrono::steady_clock::now();
    const auto folder = dir.dir() / "folder.lock";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(fault_of([&] { kel_client::store_file::Lock(folder, now); }),
              "cannot make or open " + folder.string() + ": Is a directory (os error 21)");
    const auto dangling = dir.dir() / "dangling.lock";
    std::filesystem::create_symlink(dir.dir() / "absent" / "keys.json.lock", dangling);
    EXPECT_EQ(fault_of([&] { kel_client::store_file::Lock(dangling, now); }),
              "cannot make or open " + dangling.string() + ": No such file or directory (os error 2)");
}

}  // namespace

namespace {

// The public entry points find the companion tool's own folders.
TEST(StoreFile, PublicEntryPointsUseTheCompanionToolsFolders) {
    ScratchDir dir;
    ::setenv("XDG_DATA_HOME", (dir.dir() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.dir() / "config").c_str(), 1);
    const auto keys = dir.dir() / "data" / "keltool" / "keys.json";
    kel_test::write_text(dir.dir() / "config" / "keltool" / "client_ids", "forge.test id\n");
    kel_test::write_text(keys, R"({"hosts":{"forge.test":{"type":"OAuth","name":"n","token":"old","refresh_token":"r",
                                  "expires_at":[2000,1,0,0,0,0,0,0,0]}}})");

    KeyInfo store = KeyInfo::load();
    kel_test::FakeTransport fake;
    fake.answer(200, R"({"access_token":"new","refresh_token":"r2","token_type":"bearer","expires_in":3600})");
    store.get_api(tarnwick::url::Url::parse("https://forge.test/"), fake.transport());
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(KeyInfo::load().host_token(tarnwick::url::Url::parse("https://forge.test")), "new");

    store.hosts.clear();
    store.save();
    EXPECT_EQ(kel_test::read_text(keys), kel_client::write_store(KeyInfo{}));
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
