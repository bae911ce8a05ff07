#include "mcp/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/session.hpp"

namespace tarnwick::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class Json>
std::string reference(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class Json>
std::string ours(const Json& value) {
    std::string out;
    append_json(out, value);
    return out;
}

std::vector<std::string> awkward_strings() {
    std::vector<std::string> texts = {
        "", "plain", "quote \" and backslash \\ and slash /", "Ünïcode — 漢字 😀", "\x7f delete is kept",
        "line\nfeed\rtab\tback\bform\f", std::string("nul \0 inside", 12),
        "\xff lone byte", "\x80 continuation", "truncated \xe2\x82", "overlong \xc0\xaf", "surrogate \xed\xa0\x80",
        "above the range \xf4\x90\x80\x80", "mixed \xe2\x82\xac ok then \xe2\x28\xa1 bad", "end \xf0\x9f\x98",
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    texts.push_back(controls);
    return texts;
}

TEST(JsonText, StringsMatchNlohmannByteForByte) {
    for (const std::string& text : awkward_strings()) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, reference(json(text))) << "for " << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

TEST(JsonText, DocumentsMatchNlohmannInBothKeyOrders) {
    ordered_json doc = {{"zeta", 1}, {"alpha", -2}, {"big", 18446744073709551615ull}, {"float", 0.1},
                        {"huge", 1e300}, {"negative zero", -0.0}, {"yes", true}, {"no", false}, {"nothing", nullptr},
                        {"empty object", ordered_json::object()}, {"empty list", ordered_json::array()},
                        {"list", {1, "two", {{"three", 3}}, ordered_json::array({ordered_json::array()})}}};
    for (const std::string& text : awkward_strings()) doc[text] = text;
    EXPECT_EQ(ours(doc), reference(doc));
    const json sorted = doc;
    EXPECT_EQ(ours(sorted), reference(sorted));
    for (const json& scalar : {json(nullptr), json(42), json("x"), json(2.5), json(json::array())})
        EXPECT_EQ(ours(scalar), reference(scalar));
}

TEST(JsonText, ErrorResponseKeepsItsMemberOrder) {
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
