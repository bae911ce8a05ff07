// Which answer statuses pass and the exact text of each failure.
#include <gtest/gtest.h>

#include "fake_transport.hpp"

namespace forgejo {
namespace {

using testing::FakeTransport;

// Path arguments for operations whose path holds only owner and repo placeholders; the values only
// need to fill those placeholders.
std::vector<PathArg> owner_repo() { return {{"owner", "o"}, {"repo", "r"}}; }

// One row of the failure table: the operation called, the status and body the fake answers with,
// and the exact error text expected. The operation is held by reference, so it must outlive the
// table.
struct StatusCase {
    const Operation& op;
    long status;
    const char* body;
    const char* message;
};

// For a 404 on repoGet, a JSON object with a string message gives "not found: <message>" and other
// members are ignored. A null or absent message gives plain "not found". An empty body, HTML, a
// non-string message or a top-level array gives the structure text. A status the operation does
// not list, even 201 or 200, gives "unexpected status code N <reason>"; 599 has no reason phrase,
// which leaves the trailing blank. Some listed statuses, such as 409 and 413 on createFork, give
// "status code N <reason>" and read no message.
TEST(ForgejoStatuses, FailureTexts) {
    const char* not_structured = "the response from forgejo was not properly structured";
    const std::vector<StatusCase> cases = {
        {op::repoGet, 404, R"({"message":"repo missing","url":"https://x"})", "not found: repo missing"},
        {op::repoGet, 404, R"({"url":"https://x"})", "not found"},
        {op::repoGet, 404, R"({"message":null})", "not found"},
        {op::repoGet, 404, R"({"errors":["a"],"message":"m","extra":{}})", "not found: m"},
        {op::repoGet, 404, "", not_structured},
        {op::repoGet, 404, "<html>404</html>", not_structured},
        {op::repoGet, 404, R"({"message":5})", not_structured},
        {op::repoGet, 404, R"(["message"])", not_structured},
        {op::repoGet, 500, R"({"message":"boom"})", "unexpected status code 500 Internal Server Error"},
        {op::repoGet, 201, "{}", "unexpected status code 201 Created"},
        {op::repoGet, 599, "", "unexpected status code 599 "},
        {op::createFork, 403, R"({"message":"no"})", "access denied: no"},
        {op::createFork, 409, R"({"message":"exists"})", "status code 409 Conflict"},
        {op::createFork, 413, "", "status code 413 Payload Too Large"},
        {op::createFork, 422, R"({"message":"bad name"})", "validation failed: bad name"},
        {op::createOrgRepo, 400, R"({"message":"x"})", "api error: x"},
        {op::createOrgRepo, 409, "", "unexpected status code 409 Conflict"},
        {op::createOrgRepo, 422, "{}", "unexpected status code 422 Unprocessable Entity"},
        {op::repoCreateTag, 405, "{}", "status code 405 Method Not Allowed"},
        {op::repoCreateTag, 423, R"({"message":"archived"})", "repo archived: archived"},
        {op::userCurrentPutStar, 401, R"({"message":"token is required"})", "unauthorized: token is required"},
        {op::repoDeleteTag, 200, "", "unexpected status code 200 OK"},
    };
    for (const auto& c : cases) {
        // Labels each assertion with the operation id, status and body so a failing row can be
        // found.
        SCOPED_TRACE(std::string(c.op.id) + " " + std::to_string(c.status) + " " + c.body);
        // A fresh fake per row, so no queued answer carries over from an earlier row.
        FakeTransport fake;
        fake.answer(c.status, c.body);
        std::vector<PathArg> path;
        // Fills every path parameter the operation declares with "x", so the call can build its
        // URL for any operation in the table.
        for (std::string_view name : c.op.path_params) path.push_back({name, "x"});
        try {
            fake.client().call(c.op, path);
            // Reached only if the call returned, which no row allows.
            ADD_FAILURE() << "no failure";
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.message(), c.message);
            // Every failure text in the table is paired with the internal_error code.
            EXPECT_EQ(e.code(), tarnwick::rpc_code::internal_error);
        }
    }
}

// The answers are queued in the order the calls below consume them: two 204s, then two diff
// bodies, then the raw bytes.
TEST(ForgejoStatuses, SuccessResults) {
    FakeTransport fake;
    fake.answer(204);
    fake.answer(204, "ignored");
    fake.answer(200, "diff --git a b\n");
    fake.answer(200, "\xff\xfe");
    fake.answer(200, std::string("\x00\xff", 2));
    auto client = fake.client();

    auto deleted = client.call(op::repoDeleteTag, {{"owner", "o"}, {"repo", "r"}, {"tag", "v1"}});
    EXPECT_EQ(deleted.status, 204);
    // A 204 answer yields a null value rather than a decoded body.
    EXPECT_TRUE(deleted.value.is_null());
    // The second 204 carries the body "ignored"; it is not decoded, so the call still succeeds.
    EXPECT_NO_THROW(client.call(op::userCurrentPutStar, owner_repo()));

    const std::vector<PathArg> pull = {{"owner", "o"}, {"repo", "r"}, {"index", "1"}, {"diffType", "diff"}};
    // A text operation returns its body as a JSON string value.
    EXPECT_EQ(client.call(op::repoDownloadPullDiffOrPatch, pull).value, "diff --git a b\n");
    // This call takes the queued "\xff\xfe" answer, which is not valid UTF-8, so the text
    // operation must fail with the structure text.
    try {
        client.call(op::repoDownloadPullDiffOrPatch, pull);
        ADD_FAILURE() << "text that is not UTF-8 accepted";
    } catch (const tarnwick::Error& e) {
        EXPECT_EQ(e.message(), "the response from forgejo was not properly structured");
    }
    auto raw = client.call(op::repoGetRawFile, {{"owner", "o"}, {"repo", "r"}, {"filepath", "f"}});
    // The raw-file operation keeps the body's bytes unchanged, embedded NUL included, with no
    // UTF-8 check; the length argument stops the NUL from ending the string.
    EXPECT_EQ(raw.body, std::string("\x00\xff", 2));
}

// A 200 body must decode as one object of the documented shape. An empty body, non-JSON, an array,
// null, trailing text after the object, and an id sent as a string are all refused.
TEST(ForgejoStatuses, SuccessBodyMustDecode) {
    for (const char* body : {"", "not json", "[]", "null", R"({"id": 1} trailing)", R"({"id": "1"})"}) {
        SCOPED_TRACE(body);
        FakeTransport fake;
        fake.answer(200, body);
        try {
            fake.client().call(op::repoGet, owner_repo());
            ADD_FAILURE() << "decoded";
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.message(), "the response from forgejo was not properly structured");
        }
    }
}

// The total-count header is judged only where the call asks for it, whatever the operation documents.
TEST(ForgejoStatuses, CountHeaderIsReadOnlyWhereAsked) {
    // Headers sent with the answer, and whether the call succeeds when it asks for the count.
    struct Case {
        std::vector<tarnwick::net::Header> headers;
        bool decodes;
    };
    // The header name matches in any case, and only the first occurrence is read: "+7" is
    // accepted, so the later "junk" is never judged. An empty or non-numeric first value fails,
    // and unrelated headers are ignored.
    const std::vector<Case> cases = {
        {{}, true},
        {{{"X-Total-Count", "7"}}, true},
        {{{"x-total-count", "+7"}, {"X-Total-Count", "junk"}}, true},
        {{{"X-Total-Count", "seven"}}, false},
        {{{"x-total-count", ""}}, false},
        {{{"X-Total-Count", "7"}, {"X-Other", "junk"}}, true},
    };
    // Each operation is tried with every header row, both with and without asking for the count.
    for (const Operation* op : {&op::userCurrentListRepos, &op::repoListTags, &op::orgListTeamRepos}) {
        for (const auto& c : cases) {
          for (const bool asked : {true, false}) {
            SCOPED_TRACE(std::string(op->id) + " " + (c.headers.empty() ? "<none>" : c.headers[0].value) +
                         (asked ? " asked" : ""));
            FakeTransport fake;
            fake.answer(200, "[]", c.headers);
            std::vector<PathArg> path;
            for (std::string_view name : op->path_params) path.push_back({name, "x"});
            try {
                // The last argument carries the asked flag as its third field; the body "[]" must
                // come back as an empty array whenever the call succeeds.
                EXPECT_EQ(fake.client().call(*op, path, {}, nullptr, {1, 50, asked}).value,
                          nlohmann::ordered_json::array());
                // Success is allowed only when the header decodes or the count was not asked for.
                EXPECT_TRUE(c.decodes || !asked);
            } catch (const tarnwick::Error& e) {
                // Failure is allowed only when the count was asked for and the header does not
                // decode.
                EXPECT_FALSE(c.decodes || !asked);
                EXPECT_EQ(e.message(), "the response from forgejo was not properly structured");
            }
          }
        }
    }
    FakeTransport fake;  // an operation that documents no count ignores the header
    fake.answer(200, "[]", {{"X-Total-Count", "seven"}});
    EXPECT_NO_THROW(fake.client().call(op::repoGetContentsList, owner_repo()));
}

// issueGetComment accepts both 200 and 204; the answers are taken in that order by the two calls.
TEST(ForgejoStatuses, OneOfSeveralSuccessStatuses) {
    FakeTransport fake;
    fake.answer(200, R"({"id": 4, "body": "hi"})");
    fake.answer(204);
    auto client = fake.client();
    const std::vector<PathArg> path = {{"owner", "o"}, {"repo", "r"}, {"id", "4"}};
    EXPECT_EQ(client.call(op::issueGetComment, path).value["body"], "hi");
    // The 204 answer yields a null value, not an error.
    EXPECT_TRUE(client.call(op::issueGetComment, path).value.is_null());
}

// An error thrown by the transport propagates with its message unchanged, not turned into one of
// the status texts.
TEST(ForgejoStatuses, TransportFailurePassesUnchanged) {
    auto failing = [](const tarnwick::net::Request& r) -> tarnwick::net::Response {
        throw tarnwick::Error("error sending request for url (" + r.url + ")");
    };
    // The client is built from a base URL, an empty second argument, and the failing callable as
    // its transport.
    Client client(tarnwick::url::Url::parse("https://forge.test/"), std::nullopt, failing);
    try {
        client.call(op::repoGet, owner_repo());
        ADD_FAILURE() << "no failure";
    } catch (const tarnwick::Error& e) {
        // The URL in the text shows the base joined with "api/v1/repos/" and the filled owner and
        // repo.
        EXPECT_EQ(e.message(), "error sending request for url (https://forge.test/api/v1/repos/o/r)");
    }
}

}  // namespace
}  // namespace forgejo
