// The download writer: where the file lands, what it holds, and what the answer says.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scratch.hpp"
#include "server/download.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::read_file;
using testing_support::Scratch;
using testing_support::write_file;

// The temporary folder of the download writer is this test's own scratch folder.
class WriteDownload : public ::testing::Test {
protected:
    // Points TMPDIR at temp_ so fallback downloads land in a folder this test owns, saving any
    // earlier value for TearDown.
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) saved_ = old;
        ::setenv("TMPDIR", temp_.dir().c_str(), 1);
    }
    // Restores the saved TMPDIR, or removes it when there was none, so later tests see the
    // environment as it was.
    void TearDown() override {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    // Returns the Error write_download throws; if it writes instead, the test fails and an empty
    // Error is returned so the caller's checks still run.
    Error refusal(const std::optional<std::string>& dest, std::string_view fallback) {
        try {
            write_download(dest, fallback, "x");
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "written";
        return Error("");
    }

    Scratch temp_;
    // A second folder, apart from the temporary one, for dest_path targets and for files that
    // links point at.
    Scratch elsewhere_;
    std::optional<std::string> saved_;
};

TEST_F(WriteDownload, DestPathCreatesFoldersAndIsRepeatedExactly) {
    const std::string dest = (elsewhere_ / "a" / "b" / "file.bin").string();
    // The length argument keeps the NUL byte in the content; with a dest_path, the fallback name
    // plays no part.
    json answer = json::parse(write_download(dest, "ignored.bin", std::string("\0\1", 2)));
    EXPECT_EQ(answer, (json{{"bytes", 2}, {"filename", "file.bin"}, {"path", dest}}));
    EXPECT_EQ(read_file(dest), std::string("\0\1", 2));
}

TEST_F(WriteDownload, AnswerIsPrettyWithKeysInOrder) {
    const std::string dest = (elsewhere_ / "f").string();
    // The exact text: two-space indent and keys in alphabetical order.
    EXPECT_EQ(write_download(dest, "f", "abc"),
              "{\n  \"bytes\": 3,\n  \"filename\": \"f\",\n  \"path\": \"" + dest + "\"\n}");
}

TEST_F(WriteDownload, OverwritesALargerFileAndWritesEmptyOnes) {
    const fs::path dest = elsewhere_ / "over.txt";
    write_file(dest, "a much longer earlier content");
    write_download(dest.string(), "x", "new");
    EXPECT_EQ(read_file(dest), "new");
    EXPECT_EQ(json::parse(write_download(dest.string(), "x", ""))["bytes"], 0);
    EXPECT_EQ(fs::file_size(dest), 0u);
}

TEST_F(WriteDownload, FallbackNameLandsDirectlyInTheTemporaryFolder) {
    // Only what follows the last slash, backslash or drive-like colon is kept, so each name lands
    // straight in the temporary folder.
    const std::pair<const char*, const char*> cases[] = {
        {"plain.zip", "plain.zip"},
        {"../../etc/evil.txt", "evil.txt"},
        {"..\\..\\windows\\evil.dll", "evil.dll"},
        {"C:boot.ini", "boot.ini"},
        {"dir/C:\\x\\y.txt", "y.txt"},
    };
    for (const auto& [fallback, name] : cases) {
        json answer = json::parse(write_download(std::nullopt, fallback, "data"));
        EXPECT_EQ(answer["filename"], name) << fallback;
        EXPECT_EQ(answer["path"], (temp_.dir() / name).string()) << fallback;
        EXPECT_EQ(read_file(temp_.dir() / name), "data") << fallback;
    }
}

TEST_F(WriteDownload, FallbackWithoutAFileNameIsRefused) {
    // Names whose last part is empty or only dots leave nothing to write and are refused.
    for (const char* fallback : {"", ".", "..", "dir/", "a\\..", "x/."}) {
        Error e = refusal(std::nullopt, fallback);
        EXPECT_EQ(e.code(), rpc_code::internal_error) << fallback;
        EXPECT_EQ(e.message(),
                  std::string("the download has no file name to write in the temporary folder: `") + fallback + "`");
    }
}

TEST_F(WriteDownload, LinkInTheTemporaryFolderIsReplacedNotFollowed) {
    const fs::path victim = elsewhere_ / "victim.txt";
    write_file(victim, "keep me");
    fs::create_symlink(victim, temp_ / "asset.bin");
    json answer = json::parse(write_download(std::nullopt, "asset.bin", "downloaded"));
    // The link is replaced by a plain file; the file it pointed to keeps its old content.
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(temp_ / "asset.bin"));
    EXPECT_EQ(read_file(temp_ / "asset.bin"), "downloaded");
    EXPECT_EQ(answer["bytes"], 10);
}

TEST_F(WriteDownload, FailuresCarryOnlyTheSystemText) {
    fs::create_directory(elsewhere_ / "folder");
    write_file(elsewhere_ / "plain", "x");
    const std::pair<std::string, std::string> cases[] = {
        {(elsewhere_ / "folder").string(), "Is a directory (os error 21)"},
        {(elsewhere_ / "plain" / "below").string(), "File exists (os error 17)"},
        {(elsewhere_ / "plain" / "sub" / "below").string(), "Not a directory (os error 20)"},
        {"", "No such file or directory (os error 2)"},
    };
    // The message is only the system text with its error number, without the path; an empty dest
    // fails like a missing file.
    for (const auto& [dest, message] : cases) {
        Error e = refusal(dest, "fallback.bin");
        EXPECT_EQ(e.code(), rpc_code::internal_error) << dest;
        EXPECT_EQ(e.message(), message) << dest;
    }
}

TEST_F(WriteDownload, AnUnfinishedDownloadLeavesNoFileAndTheOldOneAsItWas) {
    const fs::path kept = elsewhere_ / "kept.bin";
    write_file(kept, "old");
    // Each Download is destroyed without finish: the file at dest keeps its old bytes, no partial
    // file is left beside it, and the temporary folder stays empty.
    for (const std::optional<std::string>& dest : {std::optional<std::string>(kept.string()), std::optional<std::string>()}) {
        Download file(dest, "asset.bin");
        file.sink().accept(200, {});
        file.sink().write("half of the new bytes");
    }
    EXPECT_EQ(read_file(kept), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere_.dir()), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(temp_.dir()));
}

TEST_F(WriteDownload, InTheTemporaryFolderTheFileIsItsOwnersOnly) {
    write_file(temp_ / "old.bin", "an earlier download");
    ::chmod((temp_ / "old.bin").c_str(), 0644);
    // A umask of 0 keeps the umask from explaining the result; an earlier 0644 file must also end
    // up readable and writable by its owner only.
    const mode_t umask_before = ::umask(0);
    for (const char* name : {"new.bin", "old.bin"}) write_download(std::nullopt, name, "private bytes");
    ::umask(umask_before);
    for (const char* name : {"new.bin", "old.bin"}) {
        EXPECT_EQ(fs::status(temp_ / name).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
        EXPECT_EQ(read_file(temp_ / name), "private bytes") << name;
    }
}

// Another user's name is never taken, also when it appears while the download is under way.
TEST_F(WriteDownload, ANameAnotherUserHoldsInTheTemporaryFolderIsRefused) {
    // Giving a file to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string message_tail = "; set `dest_path` to write the download elsewhere";
    // lchown changes a link itself rather than what it points to, so the link case is held by the
    // other user too.
    const auto theirs = [](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0); };
    write_file(temp_ / "file.bin", "theirs");
    theirs(temp_ / "file.bin");
    fs::create_symlink(elsewhere_ / "anywhere", temp_ / "link.bin");
    theirs(temp_ / "link.bin");
    for (const char* name : {"file.bin", "link.bin"}) {
        Error e = refusal(std::nullopt, name);
        EXPECT_EQ(e.code(), rpc_code::internal_error);
        EXPECT_EQ(e.message(), "another user holds " + (temp_ / name).string() + message_tail);
    }
    {
        Download file(std::nullopt, "late.bin");
        file.sink().accept(200, {});
        file.sink().write("downloaded");
        write_file(temp_ / "late.bin", "planted meanwhile");
        theirs(temp_ / "late.bin");
        try {
            file.finish();
            ADD_FAILURE() << "replaced";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "another user holds " + (temp_ / "late.bin").string() + message_tail);
        }
    }
    EXPECT_EQ(read_file(temp_ / "file.bin"), "theirs");
    EXPECT_TRUE(fs::is_symlink(temp_ / "link.bin"));
    EXPECT_EQ(read_file(temp_ / "late.bin"), "planted meanwhile");
    // Three entries: the three planted names, with no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.dir()), fs::directory_iterator()), 3);
}

TEST_F(WriteDownload, PathThatIsNotUnicodeShowsReplacementCharacters) {
    const std::string dest = (elsewhere_ / "bad\xff.bin").string();
    // The invalid byte leaves the answer's filename to the fallback and shows the path with the
    // replacement character, while the file is written at the raw path.
    json answer = json::parse(write_download(dest, "fallback.bin", "x"));
    EXPECT_EQ(answer["filename"], "fallback.bin");
    EXPECT_EQ(answer["path"], (elsewhere_ / "bad\xEF\xBF\xBD.bin").string());
    EXPECT_EQ(read_file(dest), "x");
}

}  // namespace
}  // namespace tarnwick::server
