// What goes on the wire for an operation and its arguments: method, URL, body and headers.
#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "tarnwick/build_info.hpp"

namespace forgejo {
namespace {

using testing::FakeTransport;
using testing::header_value;

// One call and what it must put on the wire; a wire_body of nullopt means no body may be sent.
struct RequestCase {
    const char* what;
    const Operation& op;
    std::vector<PathArg> path;
    std::vector<QueryParam> query;
    std::optional<nlohmann::json> body;
    Paging paging;
    const char* method;
    const char* url;
    std::optional<std::string> wire_body;
};

// Each call is answered with 599 so that it throws after sending, which leaves exactly one
// recorded request to inspect.
TEST(ForgejoRequests, OperationAndArgumentsMakeTheExactRequest) {
    // Each path argument fills one segment, so a slash in filepath becomes %2F and a blank becomes
    // %20, while letters, digits and - . _ ~ stay as they are. Query parameters follow the
    // operation's declared order, not the order given (state, q, sort here), use form encoding
    // where a blank is + and & is %26, and page and limit come last, page=0 included. A body
    // operation sends every declared field, with unset ones as null, even when no body is passed.
    const std::vector<RequestCase> cases = {
        {"plain segments", op::repoGet, {{"owner", "alice"}, {"repo", "tools"}}, {}, {}, {},
         "GET", "https://forge.test/api/v1/repos/alice/tools", {}},
        {"one segment each, every other byte escaped", op::repoGetRawFile,
         {{"owner", "o w"}, {"repo", "r\xC3\xA9"}, {"filepath", "docs/guide.md"}}, {}, {}, {},
         "GET", "https://forge.test/api/v1/repos/o%20w/r%C3%A9/raw/docs%2Fguide.md", {}},
        {"unreserved stay", op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", "rel-1.2_x~y"}}, {}, {}, {},
         "GET", "https://forge.test/api/v1/repos/o/r/raw/rel-1.2_x~y", {}},
        {"empty query value is sent", op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", "a b.txt"}},
         {{"ref", ""}}, {}, {}, "GET", "https://forge.test/api/v1/repos/o/r/raw/a%20b.txt?ref=", {}},
        {"unset query left out", op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", "f"}},
         {{"ref", std::nullopt}}, {}, {}, "GET", "https://forge.test/api/v1/repos/o/r/raw/f", {}},
        {"declared order, form encoding, then page and limit", op::issueListIssues, {{"owner", "o"}, {"repo", "r"}},
         {{"sort", "newest"}, {"q", "a b&c"}, {"state", "open"}}, {}, {.page = 0, .limit = 20}, "GET",
         "https://forge.test/api/v1/repos/o/r/issues?state=open&q=a+b%26c&sort=newest&page=0&limit=20", {}},
        {"repeated parameter", op::issueListIssues, {{"owner", "o"}, {"repo", "r"}},
         {{"labels", "bug"}, {"labels", "ui"}}, {}, {}, "GET",
         "https://forge.test/api/v1/repos/o/r/issues?labels=bug&labels=ui", {}},
        {"page alone", op::userCurrentListRepos, {}, {{"order_by", "moststars"}}, {}, {.page = 3}, "GET",
         "https://forge.test/api/v1/user/repos?order_by=moststars&page=3", {}},
        {"integer path argument in decimal", op::issueGetIssue, {{"owner", "o"}, {"repo", "r"}, {"index", "-3"}}, {}, {}, {},
         "GET", "https://forge.test/api/v1/repos/o/r/issues/-3", {}},
        {"two arguments in one segment", op::repoDownloadPullDiffOrPatch,
         {{"owner", "o"}, {"repo", "r"}, {"index", "5"}, {"diffType", "diff"}}, {}, {}, {},
         "GET", "https://forge.test/api/v1/repos/o/r/pulls/5.diff", {}},
        {"body: every declared field, unset as null", op::createFork, {{"owner", "o"}, {"repo", "r"}}, {},
         nlohmann::json::object(), {}, "POST", "https://forge.test/api/v1/repos/o/r/forks",
         R"({"name":null,"organization":null})"},
        {"no body given still sends the record", op::createFork, {{"owner", "o"}, {"repo", "r"}}, {}, {}, {},
         "POST", "https://forge.test/api/v1/repos/o/r/forks", R"({"name":null,"organization":null})"},
        {"set fields in declared order, compact", op::repoCreateTag, {{"owner", "o"}, {"repo", "r"}}, {},
         nlohmann::json{{"tag_name", "v1"}, {"message", ""}}, {}, "POST", "https://forge.test/api/v1/repos/o/r/tags",
         R"({"message":"","tag_name":"v1","target":null})"},
        {"no body for a bodiless operation", op::userCurrentPutStar, {{"owner", "o"}, {"repo", "r"}}, {}, {}, {},
         "PUT", "https://forge.test/api/v1/user/starred/o/r", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransport fake;
        fake.answer(599);
        // A case without a body passes a null pointer; for createFork this still sends the full
        // record of nulls.
        const nlohmann::json* body = c.body ? &*c.body : nullptr;
        EXPECT_THROW(fake.client().call(c.op, c.path, c.query, body, c.paging), tarnwick::Error);
        ASSERT_EQ(fake.requests().size(), 1u);
        const auto& r = fake.requests()[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.url, c.url);
        // Content-Type is application/json exactly when a body is sent.
        EXPECT_EQ(r.body, c.wire_body);
        EXPECT_EQ(header_value(r, "Content-Type"), c.wire_body ? "application/json" : "<absent>");
    }
}

// The given fields keep their values, false, "" and an explicit null included, and all other
// fields of the 34 are sent as null in the declared order.
TEST(ForgejoRequests, EditBodyCarriesAllThirtyFourFieldsInDeclaredOrder) {
    FakeTransport fake;
    fake.answer(599);
    nlohmann::json body = {{"private", false}, {"description", ""}, {"has_wiki", nullptr}};
    EXPECT_THROW(fake.client().call(op::repoEdit, {{"owner", "o"}, {"repo", "r"}}, {}, &body), tarnwick::Error);
    // Parsed as ordered_json so the key order on the wire is kept rather than sorted.
    auto sent = nlohmann::ordered_json::parse(*fake.requests().at(0).body);
    const std::vector<std::string> expected = {
        "allow_fast_forward_only_merge", "allow_manual_merge", "allow_merge_commits", "allow_rebase",
        "allow_rebase_explicit", "allow_rebase_update", "allow_squash_merge", "archived", "autodetect_manual_merge",
        "default_allow_maintainer_edit", "default_branch", "default_delete_branch_after_merge", "default_merge_style",
        "default_update_style", "description", "enable_prune", "external_tracker", "external_wiki",
        "globally_editable_wiki", "has_actions", "has_issues", "has_packages", "has_projects", "has_pull_requests",
        "has_releases", "has_wiki", "ignore_whitespace_conflicts", "internal_tracker", "mirror_interval", "name",
        "private", "template", "website", "wiki_branch"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : sent.items()) keys.push_back(k);
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(sent["private"], false);
    EXPECT_EQ(sent["description"], "");
    EXPECT_TRUE(sent["has_wiki"].is_null());
    EXPECT_TRUE(sent["name"].is_null());
}

TEST(ForgejoRequests, HeadersOnEveryRequest) {
    // The User-Agent is the client name and version followed by the build's website in
    // parentheses.
    const std::string agent = "kel-client/0.8.1 (" + std::string(tarnwick::build::kel_website) + ")";
    FakeTransport fake;
    fake.answer(599);
    fake.answer(599);
    EXPECT_THROW(fake.client().call(op::repoGet, {{"owner", "o"}, {"repo", "r"}}), tarnwick::Error);
    EXPECT_THROW(fake.client("https://forge.test", "s3cret").call(op::repoGet, {{"owner", "o"}, {"repo", "r"}}),
                 tarnwick::Error);
    EXPECT_EQ(header_value(fake.requests()[0], "User-Agent"), agent);
    EXPECT_EQ(header_value(fake.requests()[0], "Authorization"), "<absent>");
    EXPECT_EQ(header_value(fake.requests()[1], "User-Agent"), agent);
    EXPECT_EQ(header_value(fake.requests()[1], "Authorization"), "token s3cret");
}

// The base path is treated as a folder whether or not it ends in a slash, so api/v1 goes beneath
// it; a port is kept, and a query and fragment on the base are dropped.
TEST(ForgejoRequests, BaseUrlPathIsAFolder) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://h.test/forgejo", "https://h.test/forgejo/api/v1/repos/o/r"},
        {"https://h.test/forgejo/", "https://h.test/forgejo/api/v1/repos/o/r"},
        {"https://h.test", "https://h.test/api/v1/repos/o/r"},
        {"http://h.test:3000/", "http://h.test:3000/api/v1/repos/o/r"},
        {"https://h.test/x?y=1#z", "https://h.test/x/api/v1/repos/o/r"},
    };
    for (const auto& [base, url] : cases) {
        SCOPED_TRACE(base);
        FakeTransport fake;
        fake.answer(599);
        EXPECT_THROW(fake.client(base).call(op::repoGet, {{"owner", "o"}, {"repo", "r"}}), tarnwick::Error);
        EXPECT_EQ(fake.requests().at(0).url, url);
    }
}

// A path argument of exactly "." or ".." is refused with invalid_request before anything is sent,
// by call and by pages alike, while "..." is an ordinary segment and is sent as it is.
TEST(ForgejoRequests, DotSegmentsAreRefusedBeforeAnyRequest) {
    for (const char* value : {".", ".."}) {
        FakeTransport fake;
        try {
            fake.client().call(op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", value}});
            ADD_FAILURE() << "accepted " << value;
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.code(), tarnwick::rpc_code::invalid_request);
            EXPECT_EQ(e.message(), std::string("invalid `filepath`: \"") + value + "\" cannot be used as a path segment");
        }
        // pages throws when it is built, before any next(), so no request is recorded.
        EXPECT_THROW(fake.client().pages(op::repoGetWikiPages, {{"owner", value}, {"repo", "r"}}), tarnwick::Error);
        EXPECT_TRUE(fake.requests().empty());
    }
    FakeTransport fake;
    fake.answer(599);
    EXPECT_THROW(fake.client().call(op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", "..."}}),
                 tarnwick::Error);
    EXPECT_EQ(fake.requests().at(0).url, "https://forge.test/api/v1/repos/o/r/raw/...");
}

// An undeclared body field (the misspelt key), a missing path argument, an undeclared query
// parameter and a body given to an operation that takes none each throw before the transport is
// reached.
TEST(ForgejoRequests, CallerMistakesThrowWithoutSending) {
    FakeTransport fake;
    nlohmann::json stray = {{"nmae", "typo"}};
    EXPECT_THROW(fake.client().call(op::createFork, {{"owner", "o"}, {"repo", "r"}}, {}, &stray), tarnwick::Error);
    EXPECT_THROW(fake.client().call(op::repoGet, {{"owner", "o"}}), tarnwick::Error);
    EXPECT_THROW(fake.client().call(op::repoGet, {{"owner", "o"}, {"repo", "r"}}, {{"nope", "1"}}), tarnwick::Error);
    nlohmann::json body = nlohmann::json::object();
    EXPECT_THROW(fake.client().call(op::repoGet, {{"owner", "o"}, {"repo", "r"}}, {}, &body), tarnwick::Error);
    EXPECT_TRUE(fake.requests().empty());
}

// Both kinds of fault are reported as internal_error. A token holding a line break or DEL is
// refused, while tab, blank and non-ASCII bytes are accepted.
TEST(ForgejoRequests, ConstructionRefusesBadSchemeAndUnsafeToken) {
    FakeTransport fake;
    // Returns the error message, or "<built>" when construction succeeds.
    auto message_of = [&](std::string_view base, std::optional<std::string> token) {
        try {
            fake.client(base, std::move(token));
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.code(), tarnwick::rpc_code::internal_error);
            return e.message();
        }
        return std::string("<built>");
    };
    EXPECT_EQ(message_of("ftp://h.test/", std::nullopt), "scheme must be http or https");
    EXPECT_EQ(message_of("ftp://h.test/", "t"), "scheme must be http or https");
    EXPECT_EQ(message_of("https://h.test/", std::string("a\nb")), "API key should be ascii");
    EXPECT_EQ(message_of("https://h.test/", std::string("a\x7f")), "API key should be ascii");
    EXPECT_EQ(message_of("https://h.test/", std::string("tab\tand \xC3\xA9")), "<built>");
}

// The file bytes hold a NUL and "--" to show they go through unchanged; the body is a single part
// naming the field and file, framed by the boundary given in the Content-Type header.
TEST(ForgejoRequests, UploadSendsOneFilePart) {
    FakeTransport fake;
    fake.answer(599);
    const std::string bytes("a\0b--c", 6);
    EXPECT_THROW(fake.client().upload(op::repoCreateReleaseAttachment, {{"owner", "o"}, {"repo", "r"}, {"id", "9"}},
                                      {{"name", "notes.txt"}}, {"attachment", "file", bytes}),
                 tarnwick::Error);
    const auto& r = fake.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://forge.test/api/v1/repos/o/r/releases/9/assets?name=notes.txt");
    const std::string type = header_value(r, "Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    // rfind from position 0 only matches at the start, so this checks that the header begins with
    // the prefix.
    ASSERT_EQ(type.rfind(prefix, 0), 0u);
    const std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(*r.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"file\"\r\n\r\n" +
                           bytes + "\r\n--" + boundary + "--\r\n");
}

}  // namespace
}  // namespace forgejo
