#include "support/core/json_depth.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

std::string arrays(std::size_t depth, bool closed = true) {
    return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
}

std::string objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
    out += "1";
    out += std::string(depth, '}');
    return out;
}

TEST(JsonDepth, DocumentsUpToTheBoundParseAndDeeperOnesAreRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"arrays at the bound", arrays(128), true},
        {"objects at the bound", objects(128), true},
        {"mixed at the bound", R"({"x":)" + arrays(127) + "}", true},
        {"brackets inside strings do not count", R"({"x":")" + std::string(1000, '[') + R"("})", true},
        {"arrays one past", arrays(129), false},
        {"objects one past", objects(129), false},
        {"mixed one past", R"({"x":)" + arrays(128) + "}", false},
        {"far past", arrays(100'000), false},
        {"far past and never closed", arrays(2'000'000, false), false},
        {"not JSON", "{not json", false},
        {"something after the document", "{} {}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json parsed = parse_json_bounded(c.text);
        EXPECT_EQ(!parsed.is_discarded(), c.accepted);
    }
}

TEST(JsonDepth, ParsedValueIsTheWholeDocument) {
    EXPECT_EQ(parse_json_bounded(R"({"b":[1,{"c":null}],"a":"x"})"),
              nlohmann::json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

}  // namespace
}  // namespace tarnwick
