// Download URL rule, build-date comparison, freshness from a HEAD answer, and the `check` lines.
#include <gtest/gtest.h>

#include "version/check.hpp"
#include "version/registry.hpp"

namespace tarnwick::version {
namespace {

// Checks the update-check helpers. build_download_url joins a registry base with latest/ and an
// asset name, and compare_build_dates compares an HTTP Last-Modified date with the running build's
// RFC 3339 stamp. freshness_of reads that header from a HEAD response, and check::describe renders
// the resulting RemoteFreshness as the printed check text. An unreadable date yields nullopt
// instead of a guess, and the local stamp is passed through unchanged either way.
TEST(DownloadUrl, TrailingSlashesGoAndNothingElse) {
    struct Case { const char* base; const char* expected; };
    // Only trailing slashes are removed: leading and trailing spaces stay as given, a slash
    // followed by a space is kept, and an empty base still gets the /latest/ suffix.
    const Case cases[] = {
        {"https://f.example/api/packages/o/generic/p", "https://f.example/api/packages/o/generic/p/latest/a.bin"},
        {"https://f.example/p/", "https://f.example/p/latest/a.bin"},
        {"https://f.example/p///", "https://f.example/p/latest/a.bin"},
        {" https://f.example/p ", " https://f.example/p /latest/a.bin"},
        {"https://f.example/p/ ", "https://f.example/p/ /latest/a.bin"},
        {"", "/latest/a.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_download_url(c.base, "a.bin"), c.expected) << c.base;
}

TEST(CompareBuildDates, InstantsWithTheirOffsets) {
    struct Case { const char* remote; const char* local; std::optional<bool> expected; };
    // The result is true only when the remote instant is strictly later, after any numeric offset
    // is applied. An RFC 3339 remote, an empty remote or an unparsable local stamp give nullopt
    // rather than false.
    const Case cases[] = {
        {"Tue, 02 Jan 2024 03:04:05 GMT", "2024-01-02T03:04:05Z", false},
        {"Tue, 02 Jan 2024 03:04:06 GMT", "2024-01-02T03:04:05Z", true},
        {"Tue, 02 Jan 2024 03:04:04 GMT", "2024-01-02T03:04:05Z", false},
        // two hours east: 05:04:06 +0200 is 03:04:06 UTC
        {"Tue, 02 Jan 2024 05:04:06 +0200", "2024-01-02T03:04:05Z", true},
        {"Tue, 02 Jan 2024 05:04:05 +0200", "2024-01-02T03:04:05Z", false},
        {"2024-01-02T03:04:06Z", "2024-01-02T03:04:05Z", std::nullopt},
        {"Tue, 02 Jan 2024 03:04:06 GMT", "not a date", std::nullopt},
        {"", "2024-01-02T03:04:05Z", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_build_dates(c.remote, c.local), c.expected) << c.remote;
}

// Builds a response carrying just a status and headers, with every other field left at its
// default.
net::Response answer(long status, std::vector<net::Header> headers) {
    net::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

TEST(Freshness, FromHeadAnswer) {
    constexpr const char* built = "2024-01-02T03:04:05Z";
    struct Case { const char* name; net::Response response; std::optional<std::string> remote; bool newer; };
    // The header name matches in any letter case, the first Last-Modified is used, and 204 counts
    // like 200. Error statuses, a missing or RFC 3339 header, or any byte outside printable ASCII
    // leave remote empty.
    const Case cases[] = {
        {"later", answer(200, {{"Last-Modified", "Tue, 02 Jan 2024 03:04:06 GMT"}}),
         "Tue, 02 Jan 2024 03:04:06 GMT", true},
        {"same second", answer(200, {{"last-modified", "Tue, 02 Jan 2024 03:04:05 GMT"}}),
         "Tue, 02 Jan 2024 03:04:05 GMT", false},
        {"first header wins", answer(204, {{"Last-Modified", "Tue, 02 Jan 2024 03:04:04 GMT"},
                                           {"Last-Modified", "Tue, 02 Jan 2024 03:04:09 GMT"}}),
         "Tue, 02 Jan 2024 03:04:04 GMT", false},
        {"404", answer(404, {{"Last-Modified", "Tue, 02 Jan 2024 03:04:06 GMT"}}), std::nullopt, false},
        {"405", answer(405, {}), std::nullopt, false},
        {"500", answer(500, {{"Last-Modified", "Tue, 02 Jan 2024 03:04:06 GMT"}}), std::nullopt, false},
        {"no header", answer(200, {}), std::nullopt, false},
        {"RFC 3339 header", answer(200, {{"Last-Modified", "2024-01-02T03:04:06Z"}}), std::nullopt, false},
        {"byte outside ASCII", answer(200, {{"Last-Modified", "Tue, 02 Jan 2024 03:04:06 GMT\xC2\xA0"}}),
         std::nullopt, false},
        {"control byte", answer(200, {{"Last-Modified", "Tue, 02 Jan 2024\x01 03:04:06 GMT"}}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const RemoteFreshness f = freshness_of(c.response, built);
        EXPECT_EQ(f.local, built) << c.name;
        EXPECT_EQ(f.remote, c.remote) << c.name;
        // newer only means something when a remote date was read, so it is checked only then.
        if (f.remote) {
            EXPECT_EQ(f.newer, c.newer) << c.name;
        }
    }
}

TEST(CheckLines, OneOutcomeEach) {
    const std::string url = "https://f.example/p/latest/a.bin";
    const std::string built = "2024-01-02T03:04:05Z";
    // Each outcome has its own wording, and only the unknown-date line names the URL.
    EXPECT_EQ(check::describe(url, {std::nullopt, built, false}),
              "Could not determine remote build date from https://f.example/p/latest/a.bin "
              "(running: 2024-01-02T03:04:05Z).\n");
    EXPECT_EQ(check::describe(url, {"Tue, 02 Jan 2024 03:04:06 GMT", built, true}),
              "Newer build available: Tue, 02 Jan 2024 03:04:06 GMT (running: 2024-01-02T03:04:05Z)\n"
              "Run `tarnwick version update` to install.\n");
    // The remote text is printed exactly as received, doubled space included, and the newer flag
    // alone selects the up-to-date line.
    EXPECT_EQ(check::describe(url, {"Tue,  02 Jan 2024 03:04:05 GMT", built, false}),
              "Up to date (running: 2024-01-02T03:04:05Z, remote: Tue,  02 Jan 2024 03:04:05 GMT).\n");
}

}  // namespace
}  // namespace tarnwick::version
