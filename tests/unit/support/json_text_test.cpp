#include "support/core/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/core/utf8.hpp"


namespace tarnwick {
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

TEST(JsonText, WrappedStringsMatchTheAppendedFormWithOrWithoutRoom) {
    const std::string head = R"({"id":7,"text":)";
    const std::string tail = R"(,"end":true})";
    for (const std::string& text : awkward_strings()) {
        std::string expected = head;
        append_json_string(expected, text);
        expected += tail;
        for (const std::size_t room : {std::size_t{0}, expected.size() + 1}) {
            std::string wrapped = text;
            wrapped.reserve(room);
            const char* const before = wrapped.data();
            wrap_json_string(wrapped, head, tail);
            EXPECT_EQ(wrapped, expected) << "room " << room;
            // Room enough and well-formed: written where the text was.
            if (room > 0 && well_formed_utf8(text)) {
                EXPECT_EQ(wrapped.data(), before);
            }
        }
        if (well_formed_utf8(text)) {
            EXPECT_EQ(json_string_content_size(text) + 2, expected.size() - head.size() - tail.size());
        }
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

TEST(JsonText, PrettyMatchesNlohmannDumpTwo) {
    ordered_json doc = {{"zeta", 1}, {"float", 1.5e-7}, {"nothing", nullptr}, {"empty object", ordered_json::object()},
                        {"empty list", ordered_json::array()},
                        {"nested", {{"list", {1, ordered_json::object(), {{"deep", {ordered_json::array({true})}}}}}}}};
    for (const std::string& text : awkward_strings())
        if (tarnwick::well_formed_utf8(text)) doc[text] = text;
    EXPECT_EQ(pretty_json(doc), doc.dump(2));
    const json sorted = doc;
    EXPECT_EQ(pretty_json(sorted), sorted.dump(2));
    for (const json& scalar : {json(nullptr), json(-3), json("x\ny"), json(json::object()), json(json::array())})
        EXPECT_EQ(pretty_json(scalar), scalar.dump(2));
    const json bytes = json::binary({1, 2, 3}, 7);
    EXPECT_EQ(pretty_json(json{{"b", bytes}}), json({{"b", bytes}}).dump(2));
}

TEST(JsonText, PrettyRefusesBrokenUtf8AsNlohmannDoes) {
    for (const std::string& text : awkward_strings()) {
        if (tarnwick::well_formed_utf8(text)) continue;
        for (const ordered_json& doc : {ordered_json{{"k", {1, text}}}, ordered_json{{text, 1}}}) {
            std::string expected;
            try {
                doc.dump(2);
            } catch (const nlohmann::json::type_error& e) {
                expected = e.what();
            }
            ASSERT_FALSE(expected.empty());
            EXPECT_THROW(
                {
                    try {
                        pretty_json(doc);
                    } catch (const nlohmann::json::type_error& e) {
                        EXPECT_EQ(std::string(e.what()), expected);
                        throw;
                    }
                },
                nlohmann::json::type_error);
        }
    }
}

}  // namespace
}  // namespace tarnwick
