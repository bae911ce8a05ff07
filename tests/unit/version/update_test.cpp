// The pieces of the self-update that need no registry: base choice, side-file names, the write
// probe and the smoke test of an installed build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/core/error.hpp"
#include "version/update.hpp"

namespace tarnwick::version::update {
namespace {

namespace fs = std::filesystem;

// Checks the update steps that need no registry. choose_base falls back to a built-in URL for a
// blank override, staging_path and backup_path name side files beside the executable, and
// new_version_text strips the banner prefix. check_writable probes a folder, and
// verify_installed_binary runs an executable with --version. The TempDir fixture gives each test a
// fresh folder and writes runnable shell scripts into it, so the smoke test can be driven through
// exit codes, signals and output.
TEST(Base, UrlUnlessBlank) {
    struct Case { std::optional<std::string> url; const char* expected; };
    // Blank means empty or only White_Space; anything else is returned unchanged, surrounding
    // spaces and trailing slash included.
    const Case cases[] = {
        {std::nullopt, "builtin"},
        {"", "builtin"},
        {"  \t", "builtin"},
        {"\xE2\x80\x83", "builtin"},  // em space is White_Space too
        {"http://r/p", "http://r/p"},
        {" http://r/p/ ", " http://r/p/ "},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_base(c.url, "builtin"), c.expected) << c.url.value_or("<none>");
}

TEST(SideFiles, StagingReplacesTheExtension) {
    // The extension is replaced by .new, or .new is appended when there is none.
    EXPECT_EQ(staging_path("/opt/bin/tarnwick.exe"), fs::path("/opt/bin/tarnwick.new"));
    EXPECT_EQ(staging_path("/opt/bin/tarnwick"), fs::path("/opt/bin/tarnwick.new"));
    EXPECT_EQ(staging_path("/opt/bin/tarnwick-linux-x86_64"), fs::path("/opt/bin/tarnwick-linux-x86_64.new"));
    // The backup name differs from its input even when that already ends in .old, and it stays in
    // the same folder.
    EXPECT_NE(backup_path("/opt/bin/tarnwick.old"), fs::path("/opt/bin/tarnwick.old"));
    EXPECT_EQ(backup_path("/opt/bin/tarnwick").parent_path(), fs::path("/opt/bin"));
}

TEST(NewVersionText, BannerPrefixDropped) {
    // Only a leading tarnwick followed by a space is dropped; a bare tarnwick is left as it is.
    EXPECT_EQ(new_version_text("tarnwick 9.9.9 (abc, built x)"), "9.9.9 (abc, built x)");
    EXPECT_EQ(new_version_text("other 1.0"), "other 1.0");
    EXPECT_EQ(new_version_text("tarnwick"), "tarnwick");
}

// The report `call` throws: its message and causes.
template <typename F>
void expect_error(F&& call, const std::string& message, const std::vector<std::string>& causes) {
    // Any exception other than Error propagates and fails the test.
    try {
        call();
        ADD_FAILURE() << "expected the error: " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
        EXPECT_EQ(e.causes(), causes) << message;
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-version-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX suffix in place, so pattern must be a writable buffer; if it
        // fails, the assertion stops SetUp.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        // The temporary stream is flushed and closed at the end of this statement, before the
        // permissions change.
        std::ofstream(path) << body;
        // Owner read, write and execute let the script be run as the binary under test.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    fs::path dir_;
};

TEST_F(TempDir, ProbeLeavesNothingBehind) {
    // The probe must remove whatever it writes, so the folder stays empty.
    check_writable(dir_);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(TempDir, ProbeOfMissingFolderNamesItWithCause) {
    // The message names the folder, and the OS error appears as the only cause.
    const fs::path missing = dir_ / "missing";
    expect_error([&] { check_writable(missing); }, "probe write access for " + missing.string(),
                 {"No such file or directory (os error 2)"});
}

TEST_F(TempDir, SmokeTestOutcomes) {
    struct Case { const char* name; const char* body; std::optional<std::string> result; std::string error; };
    // Output and stderr are trimmed, and stdin is empty, so cat ends at once. Each error text
    // starts with a space because it follows the script path.
    const Case cases[] = {
        {"banner", "#!/bin/sh\necho '  tarnwick 9.9.9 (abc, built x)  '\n", "tarnwick 9.9.9 (abc, built x)", ""},
        {"argument passed", "#!/bin/sh\necho \"$#:$1\"\n", "1:--version", ""},
        {"stdin is empty", "#!/bin/sh\ncat; echo done\n", "done", ""},
        {"failure with stderr", "#!/bin/sh\necho ' boom ' >&2\nexit 3\n", std::nullopt,
         " --version exited with exit status: 3: boom"},
        {"failure without stderr", "#!/bin/sh\necho out\nexit 1\n", std::nullopt,
         " --version exited with exit status: 1: no stderr"},
        {"killed", "#!/bin/sh\nkill -9 $$\n", std::nullopt, " --version exited with signal: 9 (SIGKILL): no stderr"},
        {"no output", "#!/bin/sh\necho '   ' \n", std::nullopt,
         " --version produced no output (expected the version banner)"},
    };
    // n gives every case its own script file.
    int n = 0;
    for (const auto& c : cases) {
        const fs::path exe = script("case" + std::to_string(n++), c.body);
        if (c.result) {
            EXPECT_EQ(verify_installed_binary(exe), *c.result) << c.name;
            continue;
        }
        // These failures carry no causes, unlike a failed spawn.
        expect_error([&] { verify_installed_binary(exe); }, exe.string() + c.error, {});
    }
}

TEST_F(TempDir, SmokeTestThatCannotStart) {
    // A missing file fails at spawn, so the command line is the message and the OS error the
    // cause.
    const fs::path exe = dir_ / "absent";
    expect_error([&] { verify_installed_binary(exe); }, "spawn " + exe.string() + " --version",
                 {"No such file or directory (os error 2)"});
}

}  // namespace
}  // namespace tarnwick::version::update
