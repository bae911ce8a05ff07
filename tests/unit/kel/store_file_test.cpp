// Reading and writing keys.json on disk: the missing-file notice, OS error texts, and saves that
// never leave a partial file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "kel-client/src/keys_format.hpp"
#include "kel-client/src/refresh.hpp"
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
    EXPECT_EQ(fault_of([&] { load_store(dir.dir() / "keys.json"); }), "Is a directory (os error 21)");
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
