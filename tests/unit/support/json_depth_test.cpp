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

// Same value, and same kind of number, as nlohmann's own parser gives; both refuse the same texts.
void expect_as_nlohmann_reads(const std::string& text) {
    const nlohmann::json ours = parse_json_bounded(text);
    const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(ours.is_discarded(), theirs.is_discarded()) << text;
    if (ours.is_discarded()) return;
    EXPECT_EQ(ours.dump(), theirs.dump()) << text;
    const auto kinds = [](const nlohmann::json& j) {
        std::string out;
        for (auto it = j.begin(); it != j.end(); ++it) out += std::to_string(static_cast<int>(it->type()));
        return out + std::to_string(static_cast<int>(j.type()));
    };
    EXPECT_EQ(kinds(ours), kinds(theirs)) << text;
}

TEST(JsonDepth, ReadsEveryTextAsNlohmannDoes) {
    const std::string cases[] = {
        "", " ", "null", "true", "false", "nul", "truex", "0", "-0", "01", "-", "1.", ".5", "1.5", "-1.5e3", "1E+2",
        "1e-400", "1e400", "-1e400", "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "+1", "0x10", "1e", "1e+", "[1,2,]", "[,]", "[]", "[ ]",
        "{}", "{ }", R"({"a":1,})", R"({"a" 1})", R"({"a":1 "b":2})", R"({1:2})", R"({"a":1,"a":2})",
        R"({"b":1,"a":[true,false,null,{}]})", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000")", R"("\u00e9\u20AC")",
        R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\u12")", R"("\x")", "\"\t\"",
        "\"a\nb\"", "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc3\"", "\"\xc0\x80\"", "\"\xe0\x80\x80\"",
        "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf0\x9f\x98\x80\"", "\"\xff\"", "\"abc",
        "\"abc\\\"", "\xEF\xBB\xBF{}", "\xEF\xBB{}", " \xEF\xBB\xBF{}", "{} x", "1 2", std::string("[1]\0", 4), std::string("{} \0x", 5),
        std::string("[1\0]", 4), std::string(" \0", 2), std::string("\"a\0\"", 4),
        "\t\r\n [\n1\r]\t", "[1e5, 2.50, -0.0, 3]",
    };
    for (const std::string& text : cases) expect_as_nlohmann_reads(text);
    // Every text one character away from a few documents: replaced by a character that matters, dropped, doubled.
    const std::string bases[] = {R"({"a":[1,-2.5e3,"x\u00e9y"],"b":{"c":null,"d":true}})", "[0,\"\xc3\xa9\",false]"};
    const std::string replacements = "0123456789-+.eE\"\\/{}[],: tnuf\x80\xc3";
    for (const std::string& base : bases) {
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (char c : replacements) expect_as_nlohmann_reads(base.substr(0, i) + c + base.substr(i + 1));
            expect_as_nlohmann_reads(base.substr(0, i) + base.substr(i + 1));
            expect_as_nlohmann_reads(base.substr(0, i) + base[i] + base.substr(i));
        }
    }
}

}  // namespace
}  // namespace tarnwick
