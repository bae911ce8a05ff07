#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::mcp {
namespace {

using nlohmann::json;

TEST(Envelope, ErrorResponseKeepsItsMemberOrderAndReplacesBrokenUtf8) {
    struct Case { json id; int code; std::string message; std::string expected; };
    const std::vector<Case> cases = {
        {7, -32601, "tools/none", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"tools/none"}})"},
        {nullptr, -32700, "Parse error", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
        {"a\"b", -32603, "bad \xff byte\n",
         "{\"jsonrpc\":\"2.0\",\"id\":\"a\\\"b\",\"error\":{\"code\":-32603,\"message\":\"bad \xef\xbf\xbd byte\\n\"}}"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_response(c.id, c.code, c.message), c.expected);
}

}  // namespace
}  // namespace tarnwick::mcp
