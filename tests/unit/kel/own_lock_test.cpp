// The lock of the user's own that takes keys.json.lock's place where that cannot be had: one name for every path to
// the same keys.json, the runtime folder when it is the user's, else a folder of the user's own in the temporary
// folder; no link followed and no other user's folder or file taken; turns taken, and no file left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "../support/env_var.hpp"
#include "kel-client/src/own_lock.hpp"
#include "kel_test_support.hpp"

namespace {

using kel_client::own_lock::file_name;
using kel_client::own_lock::Lock;
using kel_test::ScratchDir;
using Clock = std::chrono::steady_clock;
using tarnwick::testing::EnvVar;

bool locked_elsewhere(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fd >= 0) ::close(fd);
    return held;
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
    return std::filesystem::symlink_status(path).permissions();
}

// /run/user/<uid> serves as the runtime folder where $XDG_RUNTIME_DIR does not, and then the temporary folder is
// never reached.
bool system_runtime_folder() {
    struct stat info {};
    const std::string path = "/run/user/" + std::to_string(::geteuid());
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 022) == 0;
}

// A runtime folder of this user's, mode 0700, made in `dir`.
std::filesystem::path runtime_folder(const ScratchDir& dir) {
    const auto run = dir.dir() / "run";
    std::filesystem::create_directory(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    return run;
}

std::string own_folder_name() { return "tarnwick-" + std::to_string(::geteuid()); }

TEST(OwnLock, NameIsTheSameForEveryPathToOneKeysJsonAndDiffersForAnother) {
    ScratchDir dir;
    kel_test::write_text(dir.dir() / "keltool" / "keys.json", "{}");
    std::filesystem::create_directory(dir.dir() / "other");
    std::filesystem::create_symlink(dir.dir() / "keltool" / "keys.json", dir.dir() / "other" / "link.json");
    const std::string name = file_name(dir.dir() / "keltool" / "keys.json");
    EXPECT_TRUE(std::regex_match(name, std::regex("tarnwick-keys-[0-9a-f]{16}\\.lock"))) << name;
    EXPECT_EQ(file_name(dir.dir() / "other" / ".." / "keltool" / "." / "keys.json"), name);
    EXPECT_EQ(file_name(dir.dir() / "other" / "link.json"), name);
    EXPECT_NE(file_name(dir.dir() / "other" / "keys.json"), name);
    EXPECT_NE(file_name(dir.dir() / "absent" / "keys.json"), name);
    EXPECT_EQ(file_name(dir.dir() / "absent" / "keys.json"), file_name(dir.dir() / "absent" / "keys.json"));
}

TEST(OwnLock, IsMadeInTheRuntimeFolderHeldForItsLifeAndRemovedAsItLetsGo) {
    ScratchDir dir;
    const auto run = runtime_folder(dir);
    const EnvVar xdg("XDG_RUNTIME_DIR", run.string());
    const auto keys = dir.dir() / "keys.json";
    {
        const Lock lock(keys, Clock::now());
        ASSERT_TRUE(lock.held()) << lock.unavailable().value_or("");
        EXPECT_EQ(lock.unavailable(), std::nullopt);
        EXPECT_EQ(lock.file(), run / file_name(keys));
        EXPECT_TRUE(locked_elsewhere(lock.file()));
        EXPECT_EQ(mode_of(lock.file()), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Another holder, in this process or another, waits until the deadline and then holds nothing.
        const Lock second(keys, Clock::now() + std::chrono::milliseconds(100));
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.unavailable(), std::nullopt);
    }
    EXPECT_TRUE(std::filesystem::is_empty(run));
}

// A runtime folder that is a link, that others may write, or that is named by a relative path is passed over.
TEST(OwnLock, ARuntimeFolderThatIsNotTheUsersAloneGivesWayToAFolderOfItsOwnInTheTemporaryFolder) {
    if (system_runtime_folder()) GTEST_SKIP() << "/run/user/<uid> serves here in place of the temporary folder";
    ScratchDir dir;
    const auto run = runtime_folder(dir);
    const auto shared = dir.dir() / "shared";
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all);
    std::filesystem::create_directory_symlink(run, dir.dir() / "run-link");
    const EnvVar tmp("TMPDIR", (dir.dir() / "tmp").string());
    std::filesystem::create_directory(dir.dir() / "tmp");
    for (const std::string& value : {(dir.dir() / "run-link").string(), shared.string(), std::string("run"),
                                     std::string()}) {
        const EnvVar xdg("XDG_RUNTIME_DIR", value);
        const Lock lock(dir.dir() / "keys.json", Clock::now());
        ASSERT_TRUE(lock.held()) << value << ": " << lock.unavailable().value_or("");
        EXPECT_EQ(lock.file(), dir.dir() / "tmp" / own_folder_name() / file_name(dir.dir() / "keys.json")) << value;
        EXPECT_EQ(mode_of(lock.file().parent_path()), std::filesystem::perms::owner_all);
    }
    EXPECT_TRUE(std::filesystem::is_empty(run));
    EXPECT_TRUE(std::filesystem::is_empty(shared));
}

TEST(OwnLock, AFolderOfItsOwnThatOthersMayEnterIsKeptToTheUserAgain) {
    if (system_runtime_folder()) GTEST_SKIP() << "/run/user/<uid> serves here in place of the temporary folder";
    ScratchDir dir;
    const EnvVar xdg("XDG_RUNTIME_DIR", std::nullopt);
    const EnvVar tmp("TMPDIR", dir.dir().string());
    const auto own = dir.dir() / own_folder_name();
    std::filesystem::create_directory(own);
    std::filesystem::permissions(own, std::filesystem::perms::all);
    const Lock lock(dir.dir() / "keys.json", Clock::now());
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(mode_of(own), std::filesystem::perms::owner_all);
}

// Nothing is made through a link, in another user's folder, or in place of a file that is not a regular one: the
// lock is unavailable, named with its path and the reason, at once.
TEST(OwnLock, ALinkOrAnotherUsersFolderInTheTemporaryFolderIsNeverTaken) {
    if (system_runtime_folder()) GTEST_SKIP() << "/run/user/<uid> serves here in place of the temporary folder";
    ScratchDir dir;
    const EnvVar xdg("XDG_RUNTIME_DIR", std::nullopt);
    const EnvVar tmp("TMPDIR", dir.dir().string());
    const auto own = dir.dir() / own_folder_name();
    const auto elsewhere = dir.dir() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, own);
    {
        const Lock lock(dir.dir() / "keys.json", Clock::now() + std::chrono::seconds(10));
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.unavailable(), own.string() + ": a link stands there, which is not followed");
        EXPECT_EQ(lock.file(), own / file_name(dir.dir() / "keys.json"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    std::filesystem::remove(own);
    if (::geteuid() == 0) {
        std::filesystem::create_directory(own);
        ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
        const Lock lock(dir.dir() / "keys.json", Clock::now());
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.unavailable(), own.string() + ": it belongs to another user");
        EXPECT_TRUE(std::filesystem::is_empty(own));
        std::filesystem::remove(own);
    }
    kel_test::write_text(own, "");
    const Lock lock(dir.dir() / "keys.json", Clock::now());
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.unavailable(), own.string() + ": it is not a folder");
}

TEST(OwnLock, ALinkOrAFifoWhereTheLockFileGoesIsNeverTaken) {
    ScratchDir dir;
    const auto run = runtime_folder(dir);
    const EnvVar xdg("XDG_RUNTIME_DIR", run.string());
    const auto keys = dir.dir() / "keys.json";
    const auto file = run / file_name(keys);
    std::filesystem::create_symlink(dir.dir() / "target", file);
    {
        const Lock lock(keys, Clock::now() + std::chrono::seconds(10));
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.unavailable(), file.string() + ": a link stands there, which is not followed");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.dir() / "target"));
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    const auto started = Clock::now();
    const Lock lock(keys, Clock::now() + std::chrono::seconds(10));
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.unavailable(), file.string() + ": it is not a regular file");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// How many of this process's descriptors name `file`.
int opened(const std::filesystem::path& file) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == file) ++count;
    }
    return count;
}

// One that waited on the file its holder removed as it let go takes the file there now, so that a third, which
// finds no file and makes one, cannot hold the lock beside it.
TEST(OwnLock, AWaiterWhoseFileWasRemovedTakesTheNewOne) {
    ScratchDir dir;
    const auto run = runtime_folder(dir);
    const EnvVar xdg("XDG_RUNTIME_DIR", run.string());
    const auto keys = dir.dir() / "keys.json";
    auto first = std::make_unique<Lock>(keys, Clock::now());
    ASSERT_TRUE(first->held());
    const auto file = first->file();
    std::optional<bool> second_held;
    std::thread second([&] {
        const Lock lock(keys, Clock::now() + std::chrono::seconds(20));
        second_held = lock.held();
        if (lock.held()) {
            EXPECT_TRUE(std::filesystem::exists(file));
            EXPECT_TRUE(locked_elsewhere(file)) << "the file there now is not the one held";
        }
    });
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (opened(file) < 2 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(opened(file), 2) << "the waiter never opened the file";
    first.reset();
    second.join();
    EXPECT_EQ(second_held, true);
    EXPECT_TRUE(std::filesystem::is_empty(run));
}

}  // namespace
