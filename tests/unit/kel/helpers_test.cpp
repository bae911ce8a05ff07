// The shared helper operations: label names to ids, the pull request of a branch, the lenient
// combined status, and the attachment download with its token rule.
#include <gtest/gtest.h>

#include <ostream>

#include "kel-client/src/attachments.hpp"
#include "kel-core/src/issues.hpp"
#include "kel-core/src/prs.hpp"
#include "kel_test_support.hpp"
#include "support/core/error.hpp"
#include "tarnwick/build_info.hpp"

namespace {

using kel_test::fault_of;
using kel_test::FakeTransport;
using tarnwick::url::Url;
using Ids = std::vector<std::int64_t>;

// Paged listings carry this header so the client can tell whether more pages remain. For example,
// "4" with two items per page makes the labels lookup ask for a second page.
std::vector<tarnwick::net::Header> total(std::string_view n) { return {{"X-Total-Count", std::string(n)}}; }

// --- label names to ids ---

struct LabelCase {
    // Serves only as the test's name, through the generator on the instantiation, so it must be a
    // valid gtest test name.
    std::string name;
    // An empty optional means no label list was given at all, which differs from an empty list.
    std::optional<std::vector<std::string>> names;
    // The ids expected in order, or none when no list was given.
    std::optional<Ids> ids;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class LabelIds : public testing::TestWithParam<LabelCase> {};

TEST_P(LabelIds, FollowTheGivenNames) {
    FakeTransport fake;
    // The single page holds every kind of entry the lookup must cope with: "feature" under two
    // ids, one entry with no name, and one with no id. A total of 6 equal to the six entries means
    // no second page is fetched.
    fake.answer(200, R"([{"id":1,"name":"bug"},{"id":2,"name":"feature"},{"id":3,"name":"feature"},
                        {"id":4},{"name":"no-id"},{"id":5,"name":"docs"}])", total("6"));
    const auto ids = kel_core::maybe_label_names_to_ids(fake.client(), "o", "r", GetParam().names);
    EXPECT_EQ(ids, GetParam().ids);
    // With no list the call must not touch the network, so it costs nothing when labels are not
    // being set.
    if (!GetParam().names) {
        EXPECT_TRUE(fake.requests().empty());
    } else {
        // All six labels arrive on the first page, so exactly one listing request is expected.
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].url, "https://forge.test/api/v1/repos/o/r/labels");
    }
}

// The result follows the order of the given names, not the order of the listing. Names that match
// nothing are dropped without failing, and a name asked for twice yields its id once, at its first
// position. Matching is exact, so "BUG" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Helpers, LabelIds,
    testing::Values(LabelCase{"NoListNoRequest", std::nullopt, std::nullopt},
                    LabelCase{"EmptyList", std::vector<std::string>{}, Ids{}},
                    LabelCase{"GivenOrder", std::vector<std::string>{"docs", "bug"}, Ids{5, 1}},
                    LabelCase{"CaseSensitive", std::vector<std::string>{"bug", "BUG"}, Ids{1}},
                    LabelCase{"TwiceCountsOnce", std::vector<std::string>{"bug", "docs", "bug"}, Ids{1, 5}},
                    LabelCase{"LaterSameNameWins", std::vector<std::string>{"feature"}, Ids{3}},
                    LabelCase{"UnknownDropped", std::vector<std::string>{"nope", "no-id"}, Ids{}}),
    [](const auto& info) { return info.param.name; });

// A label on a later page is found; a name on both pages resolves to the later one.
TEST(Helpers, LabelsOfEveryPage) {
    FakeTransport fake;
    // A total of 4 with only two items received means the client must ask for a second page.
    fake.answer(200, R"([{"id":1,"name":"bug"},{"id":2,"name":"dup"}])", total("4"));
    fake.answer(200, R"([{"id":3,"name":"late"},{"id":4,"name":"dup"}])", total("4"));
    // "dup" is id 2 on the first page and id 4 on the second. The later page overrides, so the
    // result is 3, 1, 4 in the order asked.
    EXPECT_EQ(kel_core::maybe_label_names_to_ids(fake.client(), "o", "r", {{"late", "bug", "dup"}}), (Ids{3, 1, 4}));
    ASSERT_EQ(fake.requests().size(), 2u);
    // The second page is asked for with a "page=2" query on the same path.
    EXPECT_EQ(fake.requests()[1].url, "https://forge.test/api/v1/repos/o/r/labels?page=2");
}

TEST(Helpers, LabelListFailureFailsTheCall) {
    FakeTransport fake;
    // The server's message is kept and prefixed with the kind of failure, as the expected text
    // "not found: repo gone" shows.
    fake.answer(404, R"({"message":"repo gone"})");
    EXPECT_EQ(fault_of([&] { kel_core::maybe_label_names_to_ids(fake.client(), "o", "r", {{"bug"}}); }),
              "not found: repo gone");
}

TEST(Helpers, AttachmentsOfAnIssue) {
    FakeTransport fake;
    fake.answer(200, R"([{"id":7,"name":"log.txt","browser_download_url":"https://forge.test/attachments/u"}])");
    // The owner "o w" contains a space, which must be percent-encoded in the path.
    const auto list = kel_core::list_attachments(fake.client(), "o w", "r", 12);
    EXPECT_EQ(fake.requests().at(0).url, "https://forge.test/api/v1/repos/o%20w/r/issues/12/assets");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], 7);
}

// --- pull request by branch ---

TEST(Helpers, FirstBranchWithAPullRequestEndsTheSearch) {
    FakeTransport fake;
    // The total of 3 exceeds the two branches received. Because the first branch already yields a
    // pull request, no further page is ever asked for.
    fake.answer(200, R"([{"name":"main"},{"name":"dev"}])", total("3"));
    fake.answer(200, R"({"number":9,"state":"closed"})");
    // Each listed branch is tried in turn as the target, with the given branch "feat/x" as the
    // source.
    const auto pr = kel_core::find_pr_from_branch(fake.client(), "o", "r", "feat/x");
    ASSERT_TRUE(pr);
    // A closed pull request still ends the search; its state is not filtered here.
    EXPECT_EQ((*pr)["number"], 9);
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].url, "https://forge.test/api/v1/repos/o/r/branches");
    // The slash inside the source branch is encoded as %2F so it stays one path segment.
    EXPECT_EQ(fake.requests()[1].url, "https://forge.test/api/v1/repos/o/r/pulls/main/feat%2Fx");
}

// Listing and lookups interleave. Page 1 is fetched, its branch tried, and only then page 2,
// because the total of 2 exceeds the one branch seen so far.
TEST(Helpers, BranchPagesAreFetchedOnlyAsNeeded) {
    FakeTransport fake;
    fake.answer(200, R"([{"name":"main"}])", total("2"));
    fake.answer(404, R"({"message":"no"})");
    fake.answer(200, R"([{"name":"dev"}])", total("2"));
    fake.answer(404, "");
    // Every branch answering 404, even with an empty body, means there is no pull request rather
    // than an error.
    EXPECT_EQ(kel_core::find_pr_from_branch(fake.client(), "o", "r", "x"), std::nullopt);
    ASSERT_EQ(fake.requests().size(), 4u);
    EXPECT_EQ(fake.requests()[2].url, "https://forge.test/api/v1/repos/o/r/branches?page=2");
    EXPECT_EQ(fake.requests()[3].url, "https://forge.test/api/v1/repos/o/r/pulls/dev/x");
}

struct SearchFault {
    std::string name;
    // Each Response is written as status, headers, body, while fake.answer below takes status,
    // body, headers.
    std::vector<tarnwick::net::Response> answers;
    std::string message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SearchFault& c, std::ostream* os) { *os << c.name; }

class BranchSearchFails : public testing::TestWithParam<SearchFault> {};

// Only "no pull request into this branch" moves on; an expired token is not "no pull request".
TEST_P(BranchSearchFails, WithTheFailure) {
    FakeTransport fake;
    for (const auto& a : GetParam().answers) fake.answer(a.status, a.body, a.headers);
    EXPECT_EQ(fault_of([&] { kel_core::find_pr_from_branch(fake.client(), "o", "r", "x"); }), GetParam().message);
}

// A lookup answering anything but 404 stops the search with the status code and its reason,
// without the server's message. A listing page without a total header counts as malformed. A
// branch entry without a name fails before the next branch is tried.
INSTANTIATE_TEST_SUITE_P(
    Helpers, BranchSearchFails,
    testing::Values(
        SearchFault{"LookupUnauthorized",
                    {{200, total("2"), R"([{"name":"main"},{"name":"dev"}])"}, {401, {}, R"({"message":"bad token"})"}},
                    "unexpected status code 401 Unauthorized"},
        SearchFault{"LookupServerError", {{200, total("1"), R"([{"name":"main"}])"}, {500, {}, ""}},
                    "unexpected status code 500 Internal Server Error"},
        SearchFault{"ListingWithoutTotal", {{200, {}, R"([{"name":"main"}])"}},
                    "the response from forgejo was not properly structured"},
        SearchFault{"BranchWithoutName", {{200, total("2"), R"([{"commit":null},{"name":"dev"}])"}},
                    "remote branch does not have name"},
        SearchFault{"SecondPageFails",
                    {{200, total("2"), R"([{"name":"main"}])"}, {404, {}, ""}, {500, {}, ""}},
                    "unexpected status code 500 Internal Server Error"}),
    [](const auto& info) { return info.param.name; });

// --- lenient combined status ---

struct StatusCase {
    std::string name;
    // An empty optional stands for a response that had no body at all, which must fail.
    std::optional<std::string> body;
    // Whether parsing is expected to succeed; otherwise the one "not properly structured" message
    // is expected.
    bool ok;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class LenientStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(LenientStatus, ReadsOrFailsAsNotStructured) {
    const auto& c = GetParam();
    // fault_of gives "<no failure>" when the call returns, so one comparison covers both outcomes.
    const std::string fault = fault_of([&] {
        kel_core::read_combined_status_lenient(c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
    });
    EXPECT_EQ(fault, c.ok ? "<no failure>" : "the response from forgejo was not properly structured");
}

// The reading is lenient about absent, null or extra members, and "statuses" itself may be missing
// or null. It is strict about types, about a status value it does not know, and about a key that
// occurs twice, whether inside an element or at the top level.
INSTANTIATE_TEST_SUITE_P(
    Helpers, LenientStatus,
    testing::Values(
        StatusCase{"EmptyTargetNoDescription", R"({"state":"x","statuses":[{"context":"ci","status":"success","target_url":""}]})", true},
        StatusCase{"NullsAndOtherMembers", R"({"statuses":[{"context":null,"id":5,"creator":{}}],"total_count":1})", true},
        StatusCase{"NoStatuses", R"({"sha":"abc"})", true},
        StatusCase{"NullStatuses", R"({"statuses":null})", true},
        StatusCase{"NoBody", std::nullopt, false},
        StatusCase{"NotJson", "<html>", false},
        StatusCase{"UnknownState", R"({"statuses":[{"status":"running"}]})", false},
        StatusCase{"WrongType", R"({"statuses":[{"context":5}]})", false},
        StatusCase{"StatusesNotAList", R"({"statuses":{}})", false},
        StatusCase{"DuplicateKey", R"({"statuses":[{"context":"a","context":"b"}]})", false},
        StatusCase{"DuplicateStatuses", R"({"statuses":[],"statuses":[]})", false},
        StatusCase{"ElementNotObject", R"({"statuses":[null]})", false}),
    [](const auto& info) { return info.param.name; });

TEST(Helpers, LenientStatusKeepsFieldsAsSent) {
    const auto combined = kel_core::read_combined_status_lenient(
        R"({"statuses":[{"context":"ci","description":"d","status":"warning","target_url":"not a url"},{}]})");
    ASSERT_TRUE(combined.statuses);
    ASSERT_EQ(combined.statuses->size(), 2u);
    EXPECT_EQ(kel_core::to_json(combined.statuses->at(0)).dump(),
              R"({"context":"ci","description":"d","status":"warning","target_url":"not a url"})");
    // An empty element comes back with all four fields written out as null, not left out.
    EXPECT_EQ(kel_core::to_json(combined.statuses->at(1)).dump(),
              R"({"context":null,"description":null,"status":null,"target_url":null})");
}

TEST(Helpers, TotalCountHeader) {
    using H = std::vector<tarnwick::net::Header>;
    // With no header there is no count, which differs from a count that cannot be parsed and
    // throws.
    EXPECT_EQ(kel_core::read_total_count({}), std::nullopt);
    // The header name is matched without regard to case, the first match wins (5, not 9), and a
    // leading "+" is allowed.
    EXPECT_EQ(kel_core::read_total_count(H{{"x-total-count", "+5"}, {"X-Total-Count", "9"}}), 5);
    EXPECT_EQ(kel_core::read_total_count(H{{"X-TOTAL-COUNT", "-1"}}), -1);
    // The full signed 64-bit range is accepted, down to its minimum.
    EXPECT_EQ(kel_core::read_total_count(H{{"x-total-count", "-9223372036854775808"}}), INT64_MIN);
    // Anything beyond plain ASCII digits with an optional sign is rejected: empty text, a lone
    // sign, trailing or leading characters, non-ASCII bytes, and a value one past the 64-bit
    // maximum.
    for (const char* bad : {"", "+", "5x", " 5", "9223372036854775808", "\xd9\xa5"})
        EXPECT_THROW(kel_core::read_total_count(H{{"x-total-count", bad}}), tarnwick::Error) << bad;
}

TEST(Helpers, CombinedStatusPageRequest) {
    FakeTransport fake;
    fake.answer(200, R"({"statuses":[{"context":"ci"}]})", total("4"));
    const auto page = kel_core::get_combined_status_lenient(fake.client(), "o", "r", "a/b", 3);
    // The commit reference "a/b" is encoded as one segment, and the page number goes in the query.
    EXPECT_EQ(fake.requests().at(0).url, "https://forge.test/api/v1/repos/o/r/commits/a%2Fb/status?page=3");
    // total_count comes from the response header, not from the body.
    EXPECT_EQ(page.total_count, 4);
    ASSERT_TRUE(page.combined.statuses);
    EXPECT_EQ(page.combined.statuses->at(0).context, "ci");

    fake.answer(404, R"({"message":"no such commit"})");
    EXPECT_EQ(fault_of([&] { kel_core::get_combined_status_lenient(fake.client(), "o", "r", "x", 1); }),
              "not found: no such commit");
}

// --- attachment download ---

// Collects a streamed body the way a file would, so the tests read what reached the sink.
struct Collected final : tarnwick::net::BodySink {
    std::string body;
    // Only a success status lets the body through to write, so the collected text is always a
    // success body.
    bool accept(long status, const std::vector<tarnwick::net::Header>&) override {
        return status >= 200 && status <= 299;
    }
    void write(std::string_view piece) override { body += piece; }
};

// Returns exactly what download_attachment wrote into the sink, so each test checks what arrived
// rather than what was sent.
std::string download(const Url& url, const Url& base, std::optional<std::string> token,
                     const kel_client::Transport& transport) {
    Collected sink;
    kel_client::download_attachment(url, base, std::move(token), sink, transport);
    return sink.body;
}

struct TokenCase {
    std::string name, url;
    // Whether the token is expected in an Authorization header.
    bool sent;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class DownloadToken : public testing::TestWithParam<TokenCase> {};

TEST_P(DownloadToken, GoesOnlyToTheInstancesOrigin) {
    FakeTransport fake;
    fake.answer(200, "bytes");
    const auto body =
        download(Url::parse(GetParam().url), Url::parse("https://forge.test/git/"), "secret", fake.transport());
    EXPECT_EQ(body, "bytes");
    const auto& request = fake.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(kel_test::header(request, "Authorization"),
              GetParam().sent ? std::optional<std::string>("token secret") : std::nullopt);
    // The API client's agent exactly: the download must not look like another program to the instance.
    EXPECT_EQ(kel_test::header(request, "User-Agent"),
              "kel-client/0.8.1 (" + std::string(tarnwick::build::kel_website) + ")");
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, DownloadToken,
    testing::Values(TokenCase{"SameOrigin", "https://forge.test/attachments/uuid", true},
                    TokenCase{"DefaultPortWritten", "https://forge.test:443/attachments/uuid", true},
                    TokenCase{"OtherHost", "https://cdn.test/attachments/uuid", false},
                    TokenCase{"OtherPort", "https://forge.test:8443/attachments/uuid", false},
                    TokenCase{"OtherScheme", "http://forge.test/attachments/uuid", false}),
    [](const auto& info) { return info.param.name; });

TEST(Helpers, DownloadWithoutTokenSendsNoAuthorization) {
    FakeTransport fake;
    // A 204 with an empty body counts as success and yields an empty download.
    fake.answer(204, "");
    const auto url = Url::parse("https://forge.test/a");
    EXPECT_EQ(download(url, url, std::nullopt, fake.transport()), "");
    EXPECT_EQ(kel_test::header(fake.requests().at(0), "Authorization"), std::nullopt);
}

struct DownloadFault {
    std::string name;
    long status;
    std::string message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DownloadFault& c, std::ostream* os) { *os << c.name; }

class DownloadFails : public testing::TestWithParam<DownloadFault> {};

// A 404 gets its own wording. Every other status names its code and reason, or "<unknown status
// code>" when the code has none, as 599 shows.
TEST_P(DownloadFails, WithItsText) {
    FakeTransport fake;
    fake.answer(GetParam().status, "body");
    const auto url = Url::parse("https://forge.test/attachments/u");
    EXPECT_EQ(fault_of([&] { download(url, url, "secret", fake.transport()); }),
              GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, DownloadFails,
    testing::Values(
        DownloadFault{"NotFound", 404, "attachment not found at https://forge.test/attachments/u"},
        DownloadFault{"Forbidden", 403, "Forgejo returned 403 Forbidden downloading attachment from https://forge.test/attachments/u"},
        DownloadFault{"NoReason", 599, "Forgejo returned 599 <unknown status code> downloading attachment from https://forge.test/attachments/u"},
        DownloadFault{"Redirect", 302, "Forgejo returned 302 Found downloading attachment from https://forge.test/attachments/u"}),
    [](const auto& info) { return info.param.name; });

TEST(Helpers, DownloadFailuresNeverShowTheUrlsCredentials) {
    FakeTransport fake;
    const auto url = Url::parse("https://me:pw@forge.test/attachments/u");
    fake.answer(404, "");
    // The user and password from the URL are removed from both kinds of message.
    EXPECT_EQ(fault_of([&] { download(url, url, "secret", fake.transport()); }),
              "attachment not found at https://forge.test/attachments/u");
    fake.answer(500, "");
    EXPECT_EQ(fault_of([&] { download(url, url, "secret", fake.transport()); }),
              "Forgejo returned 500 Internal Server Error downloading attachment from https://forge.test/attachments/u");
}

// A file that cannot take the body (a full disk, say) is reported as such, not as a failed transfer.
TEST(Helpers, DownloadReportsTheSinksOwnFailure) {
    // Accepts every status, so the failure can only come from write. Its message must reach the
    // caller unchanged.
    struct Full final : tarnwick::net::BodySink {
        bool accept(long, const std::vector<tarnwick::net::Header>&) override { return true; }
        void write(std::string_view) override { throw tarnwick::Error("No space left on device (os error 28)"); }
    } full;
    FakeTransport fake;
    fake.answer(200, "bytes");
    const auto url = Url::parse("https://forge.test/a");
    EXPECT_EQ(fault_of([&] { kel_client::download_attachment(url, url, std::nullopt, full, fake.transport()); }),
              "No space left on device (os error 28)");
}

TEST(Helpers, DownloadRefusesAnUnfitTokenAndReportsTransportFailures) {
    FakeTransport fake;
    const auto url = Url::parse("https://forge.test/a");
    // A token that cannot be a header value is refused before any request is made, as the empty
    // request list shows.
    EXPECT_EQ(fault_of([&] { download(url, url, "bad\ntoken", fake.transport()); }),
              "token is not a valid HTTP header value");
    EXPECT_TRUE(fake.requests().empty());

    // Yields a plain callable that stands in as a Transport, to which the download converts it.
    // Each call throws the given kind of transport failure.
    const auto failing = [](tarnwick::net::FailureKind kind) {
        return [kind](const tarnwick::net::Request& r) -> tarnwick::net::Response {
            throw tarnwick::net::TransportError(kind, r.url, "detail");
        };
    };
    // The kind of failure picks the message, and the transport's own "detail" text is left out of
    // it.
    EXPECT_EQ(fault_of([&] { download(url, url, "t", failing(tarnwick::net::FailureKind::send)); }),
              "request to Forgejo failed");
    EXPECT_EQ(fault_of([&] { download(url, url, "t", failing(tarnwick::net::FailureKind::body)); }),
              "could not read attachment body from Forgejo");
}

}  // namespace
