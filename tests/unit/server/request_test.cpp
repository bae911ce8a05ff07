// Requests built from a parameter record: which field goes to the path, the query, the paging or the body,
// and the faults of a record that does not fit its operation.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../forgejo/fake_transport.hpp"
#include "server/request.hpp"
#include "server/results.hpp"
#include "support/core/error.hpp"

namespace tarnwick::server {
namespace {

using forgejo::testing::FakeTransport;
using forgejo::testing::header_value;

// An operation of every part: three path parameters, own query parameters with paging, and a body record.
constexpr std::string_view thing_path[] = {"owner", "repo", "index"};
constexpr std::string_view thing_query[] = {"state", "labels", "draft", "since_id", "page", "limit"};
constexpr forgejo::Field thing_body_fields[] = {{"body", {forgejo::Kind::text}},
                                                {"closed", {forgejo::Kind::boolean}},
                                                {"title", {forgejo::Kind::text}},
                                                {"weight", {forgejo::Kind::integer}}};
constexpr forgejo::Record thing_body{"EditThingOption", thing_body_fields};
constexpr forgejo::Success thing_ok[] = {{200, {forgejo::ResultKind::json, {forgejo::Kind::any}}}};
constexpr forgejo::Operation edit_thing{
    "editThing", "PATCH", "/repos/{owner}/{repo}/things/{index}", thing_path, thing_query, &thing_body, thing_ok, {}};

constexpr std::string_view list_query[] = {"page", "limit"};
constexpr forgejo::Operation get_thing{
    "getThing", "GET", "/repos/{owner}/{repo}/things/{index}", thing_path, {}, nullptr, thing_ok, {}};
constexpr forgejo::Operation list_things{
    "listThings", "GET", "/repos/{owner}/{repo}/things/{index}/notes", thing_path, list_query, nullptr, thing_ok, {}};

// Fields in an order other than the template's, to show that the path follows the template.
struct ThingParams {
    std::int64_t index = 7;
    std::string owner = "o w", repo = "r";
    std::optional<std::string> state;
    std::vector<std::string> labels;
    std::optional<bool> draft;
    std::optional<std::int64_t> since;  // sent as since_id
    std::optional<std::uint32_t> page;
    std::optional<std::string> title, body;
    std::optional<bool> closed;
    std::optional<std::int64_t> weight;
    std::optional<std::string> note;  // the handler's own
    static constexpr auto fields = records::record("ThingParams",
        records::field("index", &ThingParams::index), records::field("owner", &ThingParams::owner),
        records::field("repo", &ThingParams::repo), records::field("state", &ThingParams::state),
        records::field("labels", &ThingParams::labels), records::field("draft", &ThingParams::draft),
        records::field("since", &ThingParams::since), records::field("page", &ThingParams::page),
        records::field("title", &ThingParams::title), records::field("body", &ThingParams::body),
        records::field("closed", &ThingParams::closed), records::field("weight", &ThingParams::weight),
        records::field("note", &ThingParams::note));
};

struct ScopeParams {
    std::string owner = "o", repo = "r";
    std::int64_t index = 1;
    static constexpr auto fields = records::record("ScopeParams", records::field("owner", &ScopeParams::owner),
        records::field("repo", &ScopeParams::repo), records::field("index", &ScopeParams::index));
};

// An optional path field, for the fault of leaving it unset.
struct BareParams {
    std::optional<std::string> owner;
    std::string repo = "r";
    std::int64_t index = 1;
    static constexpr auto fields = records::record("BareParams", records::field("owner", &BareParams::owner),
        records::field("repo", &BareParams::repo), records::field("index", &BareParams::index));
};
struct ScopeOnly {
    std::string owner = "o", repo = "r";
    static constexpr auto fields = records::record("ScopeOnly", records::field("owner", &ScopeOnly::owner),
        records::field("repo", &ScopeOnly::repo));
};

const std::string thing_url = "https://forge.test/api/v1/repos/o%20w/r/things/7";
const std::string all_null = R"({"body":null,"closed":null,"title":null,"weight":null})";

struct WireCase {
    const char* what;
    std::function<void(ThingParams&)> set;
    std::optional<PageSize> size;
    std::string url;
    std::string body;
};

TEST(RequestFromRecord, FieldsTravelToPathQueryPagingAndBody) {
    const std::vector<WireCase> cases = {
        {"nothing optional set: page 1, body all null", [](ThingParams&) {}, {}, thing_url + "?page=1", all_null},
        {"query in the operation's order, list repeated, rename, text forms",
         [](ThingParams& p) {
             p.since = 5;
             p.draft = false;
             p.labels = {"bug", "a b"};
             p.state = "";
         },
         {}, thing_url + "?state=&labels=bug&labels=a+b&draft=false&since_id=5&page=1", all_null},
        {"page 0 sent as 0, the fixed size after it", [](ThingParams& p) { p.page = 0; }, PageSize{20},
         thing_url + "?page=0&limit=20", all_null},
        {"body members set, the rest null, in the record's order",
         [](ThingParams& p) {
             p.weight = -3;
             p.title = "t\"";
             p.closed = true;
             p.note = "kept";
         },
         {}, thing_url + "?page=1", R"({"body":null,"closed":true,"title":"t\"","weight":-3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransport fake;
        fake.answer(200, "{}");
        ThingParams p;
        c.set(p);
        if (c.size)
            request(fake.client(), edit_thing, p, {{"since", "since_id"}, unsent("note")}, *c.size);
        else
            request(fake.client(), edit_thing, p, {{"since", "since_id"}, unsent("note")});
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].method, "PATCH");
        EXPECT_EQ(fake.requests()[0].url, c.url);
        EXPECT_EQ(fake.requests()[0].body, c.body);
        EXPECT_EQ(header_value(fake.requests()[0], "Content-Type"), "application/json");
    }
}

TEST(RequestFromRecord, PartsCarryTheArgumentNameAndAcceptChanges) {
    ThingParams p;
    p.state = "OPEN";
    RequestParts parts = request_parts(edit_thing, p, {{"index", "index"}, {"since", "since_id"}, unsent("note")});
    ASSERT_EQ(parts.path.size(), 3u);
    EXPECT_EQ(parts.path[2].argument, "index");
    EXPECT_EQ(parts.path[2].value, "7");
    parts.set_query("state", "open");
    parts.body["title"] = "from the handler";

    FakeTransport fake;
    fake.answer(200, "{}");
    send(fake.client(), edit_thing, std::move(parts));
    EXPECT_EQ(fake.requests().at(0).url, thing_url + "?state=open&page=1");
    EXPECT_EQ(fake.requests().at(0).body, R"({"body":null,"closed":null,"title":"from the handler","weight":null})");
}

TEST(RequestFromRecord, EveryPageListingStartsWithoutPaging) {
    FakeTransport fake;
    fake.answer(200, "[1]", {{"X-Total-Count", "2"}});
    fake.answer(200, "[2]", {{"X-Total-Count", "2"}});
    EXPECT_EQ(pages(fake.client(), list_things, ScopeParams{}).all(), nlohmann::ordered_json::parse("[1,2]"));
    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(fake.requests()[0].url, "https://forge.test/api/v1/repos/o/r/things/1/notes");
    EXPECT_EQ(fake.requests()[1].url, "https://forge.test/api/v1/repos/o/r/things/1/notes?page=2");
}

TEST(RequestFromRecord, UnsafeSegmentIsRefusedByNameAfterMatching) {
    ThingParams p;
    p.owner = "..";
    FakeTransport fake;
    try {
        request(fake.client(), edit_thing, p, {{"since", "since_id"}, unsent("note")});
        FAIL() << "no refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), rpc_code::invalid_request);
        EXPECT_NE(e.message().find("owner"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(fake.requests().empty());
}

TEST(RequestFromRecord, RecordThatDoesNotFitItsOperationFailsBeforeAnyRequest) {
    struct FaultCase {
        const char* what;
        std::function<void(const forgejo::Client&)> call;
        std::string message;
    };
    const std::vector<FaultCase> cases = {
        {"a field that matches nothing",
         [](const forgejo::Client& c) { request(c, edit_thing, ThingParams{}, {{"since", "since_id"}}); },
         "request for editThing: field `note` matches no parameter or body member"},
        {"a rename of a field the record lacks",
         [](const forgejo::Client& c) {
             request(c, edit_thing, ThingParams{}, {{"since", "since_id"}, unsent("note"), {"color", "colour"}});
         },
         "request for editThing: renamed field `color` is not in the record"},
        {"an unset path field", [](const forgejo::Client& c) { request(c, list_things, BareParams{}); },
         "request for listThings: path field `owner` is unset"},
        {"a path parameter without its field", [](const forgejo::Client& c) { request(c, list_things, ScopeOnly{}); },
         "request for listThings: no field for path parameter `index`"},
        {"a page size for an operation without one",
         [](const forgejo::Client& c) { request(c, get_thing, ScopeParams{}, PageSize{20}); },
         "request for getThing: the operation takes no page size"},
        {"every-page listing with paging",
         [](const forgejo::Client& c) {
             RequestParts parts = request_parts(list_things, BareParams{"o"});
             parts.paging.page = 2;
             pages(c, list_things, std::move(parts));
         },
         "request for listThings: an every-page listing takes no page or page size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransport fake;
        try {
            c.call(fake.client());
            ADD_FAILURE() << "no fault";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), rpc_code::internal_error);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(fake.requests().empty());
    }
}

// Every kind of result a success can hold, and a documented error with its body.
constexpr forgejo::Field note_fields[] = {{"created", {forgejo::Kind::date_time}}, {"id", {forgejo::Kind::integer}},
                                          {"text", {forgejo::Kind::text}}};
constexpr forgejo::Record note{"Note", note_fields};
constexpr forgejo::Field error_fields[] = {{"message", {forgejo::Kind::text}}};
constexpr forgejo::Record api_error{"APIError", error_fields};
constexpr forgejo::Success every_result[] = {{200, {forgejo::ResultKind::json, {forgejo::Kind::record, &note}}},
                                             {201, {forgejo::ResultKind::text}},
                                             {202, {forgejo::ResultKind::none}},
                                             {203, {forgejo::ResultKind::bytes}},
                                             {206, {forgejo::ResultKind::json, {forgejo::Kind::any}}}};
constexpr forgejo::ErrorStatus note_errors[] = {{404, forgejo::ErrorKind::not_found, &api_error},
                                                {409, forgejo::ErrorKind::status_only}};
constexpr forgejo::Operation get_note{
    "getNote", "GET", "/repos/{owner}/{repo}/things/{index}", thing_path, {}, nullptr, every_result, note_errors};

// The tool's text of an answer is what rendering the reply's value gives, over the same request.
TEST(RequestFromRecord, AnswerIsTheRenderedValueOfTheSameReply) {
    const std::pair<long, std::string> answers[] = {
        {200, R"({"text": "caf\u00e9\n", "id": 3, "created": "2024-02-29T23:59:59.500+01:00", "extra": [1]})"},
        {200, "{}"},
        {200, "null"},
        {200, "[1]"},
        {200, R"({"id": "3"})"},
        {200, "not json"},
        {201, "plain \"text\"\n"},
        {201, "\xff"},
        {202, "ignored"},
        {203, "\x01\x02"},
        {206, R"({"b": [1.5, {}, []], "a": null})"},
        {404, R"({"message": "no such note"})"},
        {404, "[]"},
        {409, ""},
        {500, ""},
    };
    const auto outcome = [](const std::function<std::string()>& call) {
        try {
            return call();
        } catch (const Error& e) {
            return "refused " + std::to_string(e.code()) + ": " + e.message();
        }
    };
    for (const auto& [status, body] : answers) {
        SCOPED_TRACE(std::to_string(status) + " " + body);
        FakeTransport rendered, answered;
        rendered.answer(status, body);
        answered.answer(status, body);
        const std::string expected = outcome([&] { return json(request(rendered.client(), get_note, ScopeParams{}).value); });
        EXPECT_EQ(outcome([&] { return answer(answered.client(), get_note, ScopeParams{}); }), expected);
        ASSERT_EQ(answered.requests().size(), 1u);
        EXPECT_EQ(answered.requests()[0].url, rendered.requests()[0].url);
        EXPECT_EQ(answered.requests()[0].method, rendered.requests()[0].method);
    }
}

}  // namespace
}  // namespace tarnwick::server
