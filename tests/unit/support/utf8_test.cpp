#include "support/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool well_formed;
    std::string repaired;  // each maximal ill-formed subpart as one U+FFFD
};

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8, WellFormednessAndRepairAgree) {
    const std::vector<Case> cases = {
        {"ascii", "plain", true, "plain"},
        {"two to four bytes", "h\xc3\xa9llo \xf0\x9f\x98\x80", true, "h\xc3\xa9llo \xf0\x9f\x98\x80"},
        {"highest code point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"overlong slash", "\xc0\xaf", false, fffd + fffd},
        {"overlong three bytes", "\xe0\x80\xaf", false, fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", false, fffd + fffd + fffd},
        {"cut short", "a\xe2\x82", false, "a" + fffd},
        {"cut short before ascii", "\xe2\x82z", false, fffd + "z"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"lone continuation", "\x80x", false, fffd + "x"},
        {"never a lead", "\xf5\xff", false, fffd + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(well_formed_utf8(c.bytes), c.well_formed) << c.name;
        EXPECT_EQ(lossy_utf8(c.bytes), c.repaired) << c.name;
    }
}

TEST(Utf8, CheckInPiecesAgreesWithTheWholeTextAtEverySplit) {
    const std::vector<std::string> texts = {
        "", "plain ascii that is longer than eight bytes", "h\xc3\xa9llo \xf0\x9f\x98\x80 \xe2\x82\xac!",
        "\xf4\x8f\xbf\xbf", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "a\xe2\x82", "\xe2\x82z",
        "\xf4\x90\x80\x80", "\x80x", "\xf5\xff", "ends inside \xf0\x9f\x98", "ok \xe2\x82\xac then bad \xe2\x28\xa1",
        "eight ascii then \xff", std::string(15, 'x') + "\xc3",
    };
    for (const std::string& text : texts) {
        const bool whole = well_formed_utf8(text);
        for (std::size_t first = 0; first <= text.size(); ++first) {
            for (std::size_t second = first; second <= text.size(); ++second) {
                Utf8Check check;
                bool was_broken = false;
                for (const auto& [from, to] : {std::pair{std::size_t{0}, first}, std::pair{first, second},
                                              std::pair{second, text.size()}}) {
                    check.feed(std::string_view(text).substr(from, to - from));
                    // Broken only where no bytes to come could mend the text, and broken for good.
                    const auto fault = first_utf8_fault(std::string_view(text).substr(0, to));
                    if (check.broken()) {
                        EXPECT_TRUE(fault && fault->error_length > 0) << lossy_utf8(text) << " " << to;
                    }
                    EXPECT_TRUE(check.broken() || !was_broken) << lossy_utf8(text);
                    was_broken = check.broken();
                }
                EXPECT_EQ(check.well_formed(), whole) << "\"" << lossy_utf8(text) << "\" split at " << first << ", "
                                                      << second;
                // A fault is told by the end of its sequence, at most three bytes on.
                if (const auto fault = first_utf8_fault(text); fault && !check.broken()) {
                    EXPECT_GE(fault->valid_up_to + 3, text.size()) << lossy_utf8(text);
                }
            }
        }
    }
}

TEST(Utf8, CodePointsRoundTrip) {
    for (char32_t cp : {U'\x24', U'\xe9', U'\x20ac', U'\x1f600', U'\x10ffff'}) {
        std::string text;
        append_utf8(text, cp);
        ASSERT_TRUE(well_formed_utf8(text));
        EXPECT_EQ(utf8_sequence_length(text, 0), text.size());
        std::size_t i = 0;
        EXPECT_EQ(next_code_point(text, i), cp);
        EXPECT_EQ(i, text.size());
    }
}

}  // namespace
}  // namespace tarnwick
