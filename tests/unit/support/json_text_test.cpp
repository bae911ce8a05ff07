#include "support/core/json_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Bytes that end a plain run, or a sequence that may straddle two words, set into ASCII filler at every offset
// across the first two eight-byte words, alone and in pairs.
std::vector<std::string> word_boundary_strings() {
    const std::vector<std::string> pieces = {
        "\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xff", "\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string(1, '\0'),
    };
    std::vector<std::string> texts;
    for (std::size_t length = 0; length <= 18; ++length) {
        const std::string filler(length, 'a');
        for (const std::string& piece : pieces) {
            for (std::size_t at = 0; at <= length; ++at) {
                texts.push_back(filler.substr(0, at) + piece + filler.substr(at));
                if (length != 18) continue;
                for (const std::string& second : pieces) {
                    for (std::size_t later = at; later <= length; ++later)
                        texts.push_back(filler.substr(0, at) + piece + filler.substr(at, later - at) + second +
                                        filler.substr(later));
                }
            }
        }
    }
    return texts;
}

TEST(JsonText, WordAtATimeScansAgreeWithNlohmannAtEveryOffset) {
    const std::string head = R"({"id":7,"text":)";
    const std::string tail = "}";
    for (const std::string& text : word_boundary_strings()) {
        const std::string expected = reference(json(text));
        const std::string shown = json(text).dump(-1, ' ', true, json::error_handler_t::replace);
        std::string out = "x";
        append_json_string(out, text);
        ASSERT_EQ(out, "x" + expected) << shown;
        for (const std::size_t room : {std::size_t{0}, head.size() + expected.size() + tail.size()}) {
            std::string wrapped = text;
            wrapped.reserve(room);
            wrap_json_string(wrapped, head, tail);
            ASSERT_EQ(wrapped, head + expected + tail) << shown << " room " << room;
        }
        const ordered_json doc = {{text, {text, 1}}};
        if (!well_formed_utf8(text)) {
            EXPECT_THROW(pretty_json(doc), nlohmann::json::type_error) << shown;
            continue;
        }
        ASSERT_EQ(json_string_content_size(text) + 2, expected.size()) << shown;
        ASSERT_EQ(pretty_json(doc), doc.dump(2)) << shown;
    }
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
    for (const std::string& awkward : awkward_strings()) {
        // A long text is escaped where it lies when it can be; a short one goes through a new buffer.
        for (const std::string& text : {awkward, std::string(wrap_in_place_from, 'x') + awkward}) {
            std::string expected = head;
            append_json_string(expected, text);
            expected += tail;
            for (const std::size_t room : {std::size_t{0}, expected.size() + 1}) {
                std::string wrapped = text;
                wrapped.reserve(room);
                const char* const before = wrapped.data();
                wrap_json_string(wrapped, head, tail);
                EXPECT_EQ(wrapped, expected) << "room " << room << " length " << text.size();
                if (room > 0 && text.size() >= wrap_in_place_from && well_formed_utf8(text)) {
                    EXPECT_EQ(wrapped.data(), before);
                }
            }
            if (well_formed_utf8(text)) {
                EXPECT_EQ(json_string_content_size(text) + 2, expected.size() - head.size() - tail.size());
            }
        }
    }
}

TEST(JsonText, LongTextsEscapedInPlaceAgreeWithNlohmannAtEveryOffset) {
    std::string text;
    for (const std::string& piece : word_boundary_strings())
        if (well_formed_utf8(piece)) text += piece;
    while (text.size() < wrap_in_place_from) text += text.substr(0, 4093);  // an odd length shifts every offset
    const std::string head = R"({"id":7,"text":)";
    const std::string expected = head + reference(json(text)) + "}";
    for (const std::size_t room : {std::size_t{0}, expected.size()}) {
        std::string wrapped = text;
        wrapped.reserve(room);
        wrap_json_string(wrapped, head, "}");
        ASSERT_EQ(wrapped.size(), expected.size()) << "room " << room;
        EXPECT_TRUE(wrapped == expected) << "room " << room << ", first difference at "
                                         << std::mismatch(wrapped.begin(), wrapped.end(), expected.begin()).first -
                                                wrapped.begin();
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
    ordered_json deep = {{"leaf", "x"}};  // lines indented past any fixed run of blanks
    for (int level = 0; level < 80; ++level) deep = level % 2 ? ordered_json{{"k", deep}, {"n", level}} : ordered_json{deep, 1};
    EXPECT_EQ(pretty_json(deep), deep.dump(2));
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
