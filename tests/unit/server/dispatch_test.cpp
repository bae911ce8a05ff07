// tools/list and tools/call on a registry built here, with handlers that only record that they ran.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <ostream>
#include <nlohmann/json.hpp>

#include "server/forgejo_server.hpp"
#include "server/records/shared.hpp"
#include "server/registry.hpp"
#include "support/core/error.hpp"
#include "support/core/texts/tiers.hpp"
#include "support/url/url.hpp"

namespace tarnwick::server {
namespace {

using nlohmann::json;

// Counts handler runs across the file; each refusal case sets it to zero first, so a nonzero value
// shows a handler was reached.
std::atomic<int> runs{0};

// One handler serves all three tiers, so tier checks are compared on the same code; its reply
// shows which owner and repo were decoded.
ToolResult echo_repo(const ForgejoServer&, const RepoParams& p) {
    ++runs;
    return p.owner + "/" + p.repo;
}
// Answers the text null, which the call test expects back as a text item rather than parsed as
// JSON.
ToolResult answer_null(const ForgejoServer&) {
    ++runs;
    return "null";
}
// The error carries a cause, so the table can show dispatch keeps the code and message and drops
// the cause.
ToolResult fail_with_causes(const ForgejoServer&) {
    throw Error(rpc_code::invalid_request, "refused here").caused_by("hidden cause");
}
ToolResult fail_plainly(const ForgejoServer&) { throw std::runtime_error("plain failure"); }

// Tools are added out of name order, so the listing test shows that the registry sorts them by
// name.
std::shared_ptr<const Registry> test_registry() {
    ToolSet tools;
    tools.add("zeta_read", Tier::read, "Read a repo.", echo_repo);
    tools.add("alpha_edit", Tier::edit, "Edit a repo. EDIT tier.", echo_repo);
    tools.add("mid_delete", Tier::delete_, "Delete a repo. DELETE tier.", echo_repo);
    tools.add("whoami", Tier::read, "Who am I.", answer_null);
    tools.add("fails_with_causes", Tier::read, "Fails.", fail_with_causes);
    tools.add("fails_plainly", Tier::read, "Fails.", fail_plainly);
    return std::make_shared<const Registry>(std::move(tools));
}

ForgejoServer server_with(bool allow_edit, bool allow_delete) {
    return ForgejoServer(url::Url::parse("https://forgejo.example"), test_registry(), allow_edit, allow_delete);
}

struct Refusal {
    int code;
    std::string message;
};

// Returns the code and message of the Error call_tool throws, and {0, <answered>} when it answers,
// so a case that wrongly succeeds fails on both fields; every refusal must carry no causes.
Refusal refusal_of(const ForgejoServer& server, const json& params) {
    try {
        server.call_tool(params);
    } catch (const Error& e) {
        EXPECT_TRUE(e.causes().empty());
        return {e.code(), e.message()};
    }
    return {0, "<answered>"};
}

const std::string edit_refused(texts::edit_refused);
const std::string delete_refused(texts::delete_refused);

TEST(ToolsList, SortedByNameWithExactlyThreeMembers) {
    // The listing has one key, tools, and each tool exactly name, description and inputSchema.
    json listed = server_with(false, false).list_tools();
    ASSERT_EQ(listed.size(), 1u);
    std::vector<std::string> names;
    for (const json& tool : listed["tools"]) {
        names.push_back(tool["name"]);
        EXPECT_EQ(tool.size(), 3u);
        EXPECT_TRUE(tool.contains("description") && tool.contains("inputSchema"));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha_edit", "fails_plainly", "fails_with_causes", "mid_delete",
                                               "whoami", "zeta_read"}));
    // whoami, fifth by name, takes no parameters, so its schema is an empty object schema;
    // alpha_edit, first, takes RepoParams.
    EXPECT_EQ(listed["tools"][4]["inputSchema"], json::parse(R"({"properties": {}, "type": "object"})"));
    EXPECT_EQ(listed["tools"][0]["inputSchema"]["title"], "RepoParams");
}

TEST(ToolsList, GetToolCopiesOneEntryOrNothing) {
    auto registry = test_registry();
    auto tool = registry->get_tool("whoami");
    ASSERT_TRUE(tool.has_value());
    EXPECT_EQ((*tool)["description"], "Who am I.");
    // Names are matched exactly, so an upper-case spelling finds nothing.
    EXPECT_FALSE(registry->get_tool("WHOAMI").has_value());
}

struct CallCase {
    const char* what;
    bool allow_edit, allow_delete;
    const char* params;
    int code;
    std::string message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.what; }

class CallRefusals : public testing::TestWithParam<CallCase> {};

// The two failing handlers never touch runs, so the zero check holds for those cases too although
// their handlers are reached.
TEST_P(CallRefusals, InDispatchOrder) {
    const CallCase& c = GetParam();
    runs = 0;
    Refusal r = refusal_of(server_with(c.allow_edit, c.allow_delete), json::parse(c.params));
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(runs, 0) << c.what << ": the handler must not run";
}

const std::string missing_owner = "failed to deserialize parameters: missing field `owner`";

// Cases run in the order dispatch checks: params shape, the task field, tool lookup, argument
// decoding, the tier gate, then handler errors. The decoding case with both tiers refused shows a
// bad record is reported before the EDIT refusal.
INSTANTIATE_TEST_SUITE_P(Table, CallRefusals, testing::Values(
    CallCase{"params not an object", true, true, R"([1])", -32602,
             "invalid tools/call params: expected an object"},
    CallCase{"no name", true, true, R"({"arguments": {}})", -32602,
             "invalid tools/call params: `name` must be a string"},
    CallCase{"name not text", true, true, R"({"name": 7})", -32602,
             "invalid tools/call params: `name` must be a string"},
    CallCase{"arguments not an object", true, true, R"({"name": "whoami", "arguments": "x"})", -32602,
             "invalid tools/call params: `arguments` must be an object"},
    CallCase{"task on a registered tool comes before decoding", true, true,
             R"({"name": "zeta_read", "task": {}})", -32602, "Tool does not support task-based invocation"},
    CallCase{"task on an unknown tool", true, true, R"({"name": "nope", "task": {"ttl": 1}})", -32603,
             "Task processing not implemented"},
    CallCase{"unknown tool", true, true, R"({"name": "nope"})", -32602, "tool not found"},
    CallCase{"names are matched exactly", true, true, R"({"name": "WHOAMI"})", -32602, "tool not found"},
    CallCase{"no arguments for a record", true, true, R"({"name": "zeta_read"})", -32602, missing_owner},
    CallCase{"null arguments count as none", true, true, R"({"name": "zeta_read", "arguments": null})", -32602,
             missing_owner},
    CallCase{"decoding comes before the gate", false, false, R"({"name": "alpha_edit", "arguments": {}})",
             -32602, missing_owner},
    CallCase{"EDIT refused", false, false, R"({"name": "alpha_edit", "arguments": {"owner": "o", "repo": "r"}})",
             -32600, edit_refused},
    CallCase{"DELETE does not grant EDIT", false, true,
             R"({"name": "alpha_edit", "arguments": {"owner": "o", "repo": "r"}})", -32600, edit_refused},
    CallCase{"EDIT does not grant DELETE", true, false,
             R"({"name": "mid_delete", "arguments": {"owner": "o", "repo": "r"}})", -32600, delete_refused},
    CallCase{"a tool's error keeps its code and drops its causes", true, true, R"({"name": "fails_with_causes"})",
             -32600, "refused here"},
    CallCase{"any other failure is internal", true, true, R"({"name": "fails_plainly"})", -32603,
             "plain failure"}));

TEST(ToolsCall, AnswersOneTextItem) {
    const ForgejoServer server = server_with(false, true);
    // A null task is accepted, and arguments that a no-parameter tool does not use are ignored.
    EXPECT_EQ(server.call_tool(json::parse(R"({"name": "whoami", "arguments": {"any": [1, 2]}, "task": null})")),
              json::parse(R"({"content": [{"type": "text", "text": "null"}], "isError": false})"));
    json answer = server.call_tool(
        json::parse(R"({"name": "mid_delete", "arguments": {"owner": "o", "repo": "r", "extra": 1}})"));
    EXPECT_EQ(answer["content"][0]["text"], "o/r");
    EXPECT_EQ(server_with(false, false).call_tool(json::parse(R"({"name": "zeta_read",
        "arguments": {"owner": "a", "repo": "b"}})"))["content"][0]["text"], "a/b");
}

TEST(ToolsCall, CopiesShareTheRegistry) {
    const ForgejoServer server = server_with(true, false);
    const ForgejoServer copy = server;  // NOLINT(performance-unnecessary-copy-initialization)
    // A copied server points to the same registry object, not to a copy of it.
    EXPECT_EQ(&server.registry(), &copy.registry());
    EXPECT_EQ(copy.host().href(), "https://forgejo.example/");
    EXPECT_TRUE(copy.allow_edit());
    EXPECT_FALSE(copy.allow_delete());
}

TEST(ToolSetBuild, RefusesTwiceAddedAndUnlistedTools) {
    ToolSet twice;
    twice.add("whoami", Tier::read, "Who am I.", answer_null);
    // Adding a name a second time throws at once.
    EXPECT_THROW(twice.add("whoami", Tier::read, "Again.", answer_null), Error);

    ToolSet unlisted;
    unlisted.add("stray", Tier::read, "Stray.", answer_null);
    unlisted.add("whoami", Tier::read, "Who am I.", answer_null);
    const std::string_view order[] = {"whoami"};
    // An order list that leaves out an added tool is refused when the registry is built.
    EXPECT_THROW(Registry(std::move(unlisted), order), Error);
}

TEST(ToolSetBuild, OrderFollowsTheListNotTheAdds) {
    ToolSet tools;
    tools.add("b_tool", Tier::read, "B.", answer_null);
    tools.add("a_tool", Tier::read, "A.", answer_null);
    // The order list may name a tool that was never added; it is skipped, and the others keep the
    // list's order.
    const std::string_view order[] = {"c_tool", "b_tool", "a_tool"};
    Registry registry(std::move(tools), order);
    ASSERT_EQ(registry.entries().size(), 2u);
    EXPECT_EQ(registry.entries()[0].name, "b_tool");
    EXPECT_EQ(registry.entries()[1].name, "a_tool");
}

}  // namespace
}  // namespace tarnwick::server
