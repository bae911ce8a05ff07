#include "support/time/time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::time {
namespace {

struct Rfc3339Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::uint32_t nanosecond;
    std::int32_t offset;
    std::string_view written;  // format_rfc3339 of the parsed value
};

TEST(Rfc3339, ParsesAndWritesBack) {
    const Rfc3339Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        {"2024-05-01T10:00:00.500+02:00", 1714550400, 500'000'000, 7200, "2024-05-01T10:00:00.5+02:00"},
        {"2024-05-01T10:00:00+00:00", 1714557600, 0, 0, "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", 1714557600, 0, 0, "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00-00:00", 1714557600, 0, 0, "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.120000Z", 1714557600, 120'000'000, 0, "2024-05-01T10:00:00.12Z"},
        {"2024-05-01T10:00:00.000Z", 1714557600, 0, 0, "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00.123456789-01:30", 1714563000, 123'456'789, -5400,
         "2024-05-01T10:00:00.123456789-01:30"},
        {"2024-02-29T23:59:59+23:59", 1709164859, 0, 86340, "2024-02-29T23:59:59+23:59"},
        {"1969-12-31T23:59:59Z", -1, 0, 0, "1969-12-31T23:59:59Z"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
        // Digits past the ninth are read and dropped.
        {"2024-05-01T10:00:00.123456789123Z", 1714557600, 123'456'789, 0, "2024-05-01T10:00:00.123456789Z"},
        {"2024-05-01T10:00:00.0000000009+02:00", 1714550400, 0, 7200, "2024-05-01T10:00:00+02:00"},
        // A leap second, at the last minute of a UTC day only, reads as that day's last nanosecond.
        {"1990-12-31T23:59:60Z", 662687999, 999'999'999, 0, "1990-12-31T23:59:59.999999999Z"},
        {"1990-12-31T18:59:60-05:00", 662687999, 999'999'999, -18000, "1990-12-31T18:59:59.999999999-05:00"},
        {"1991-01-01T00:59:60.5+01:00", 662687999, 999'999'999, 3600, "1991-01-01T00:59:59.999999999+01:00"},
        {"2016-12-31t23:59:60.123456789123z", 1483228799, 999'999'999, 0, "2016-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->unix_seconds, c.unix_seconds);
        EXPECT_EQ(t->nanosecond, c.nanosecond);
        EXPECT_EQ(t->offset_seconds, c.offset);
        EXPECT_EQ(format_rfc3339(*t), c.written);
    }
}

TEST(Rfc3339, RefusesWithTheFaultOfTheFirstBadPart) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "the 'year' component could not be parsed"},
        {"24-05-01T10:00:00Z", "the 'year' component could not be parsed"},
        {"2024/05/01T10:00:00Z", "a character literal was not valid"},
        {"2024-05", "a character literal was not valid"},
        {"2024-13-01T10:00:00Z", "the 'month' component could not be parsed"},
        {"2024-00-01T10:00:00Z", "the 'month' component could not be parsed"},
        {"2024-05-32T10:00:00Z", "the 'day' component could not be parsed"},
        {"2023-02-29T10:00:00Z", "day was not in range"},
        {"2024-04-31T10:00:00Z", "day was not in range"},
        {"2024-05-01 10:00:00Z", "a character literal was not valid"},
        {"2024-05-01T24:00:00Z", "the 'hour' component could not be parsed"},
        {"2024-05-01T10:60:00Z", "the 'minute' component could not be parsed"},
        {"2024-05-01T10:00:60Z", "the 'second' component could not be parsed"},
        {"2024-05-01T10:00Z", "a character literal was not valid"},
        {"2024-05-01T10:00:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-01T10:00:00.Z", "the 'subsecond' component could not be parsed"},
        {"2024-05-01T10:00:00.1234567891", "the 'offset hour' component could not be parsed"},
        {"2024-05-01T10:00:00.1234567891x", "the 'offset hour' component could not be parsed"},
        // A second of 60 anywhere but the last minute of a UTC day, or in text faulty after it.
        {"1990-12-31T23:58:60Z", "the 'second' component could not be parsed"},
        {"1990-12-31T23:59:60+01:00", "the 'second' component could not be parsed"},
        {"1991-01-01T00:00:60Z", "the 'second' component could not be parsed"},
        {"1990-12-31T23:59:60", "the 'second' component could not be parsed"},
        {"1990-12-31T23:59:60.Z", "the 'second' component could not be parsed"},
        {"1990-12-31T23:59:60Zx", "the 'second' component could not be parsed"},
        {"2023-02-29T23:59:60Z", "the 'second' component could not be parsed"},
        {"1990-12-31T23:59:61Z", "the 'second' component could not be parsed"},
        {"2024-05-01T10:00:00+24:00", "the 'offset hour' component could not be parsed"},
        {"2024-05-01T10:00:00+02:60", "the 'offset minute' component could not be parsed"},
        {"2024-05-01T10:00:00+0200", "a character literal was not valid"},
        {"2024-05-01T10:00:00Z ", "unexpected trailing characters; the end of input was expected"},
        {"2024-05-01T10:00:00+02:00x", "unexpected trailing characters; the end of input was expected"},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "the 'year' component could not be parsed"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_rfc3339_or_fault(text);
        EXPECT_FALSE(parsed.time.has_value());
        EXPECT_EQ(parsed.fault, fault);
        EXPECT_FALSE(parse_rfc3339(text).has_value());
    }
}

// The one-pass reading of the usual form gives what the full parser gives, for every text one character away
// from a few good ones: each place replaced by a character that matters somewhere, dropped, or doubled.
TEST(Rfc3339, UsualFormReadsAsTheFullParserReadsIt) {
    const std::string bases[] = {"2024-05-01T10:00:00Z", "2024-02-29T23:59:59.123456789-01:30",
                                 "0000-01-01t00:00:00.5z", "9999-12-31T23:59:59+23:59", "2023-02-28T12:00:00.120+00:00",
                                 "2024-05-01T10:00:00.123456789123Z"};
    const std::string replacements = "0123456789-:.TtZz+ x";
    std::vector<std::string> texts;
    for (const std::string& base : bases) {
        texts.push_back(base);
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (char c : replacements) texts.push_back(base.substr(0, i) + c + base.substr(i + 1));
            texts.push_back(base.substr(0, i) + base.substr(i + 1));
            texts.push_back(base.substr(0, i) + base[i] + base.substr(i));
        }
    }
    for (const std::string& text : texts) {
        const auto fast = parse_rfc3339(text), full = parse_rfc3339_or_fault(text).time;
        ASSERT_EQ(fast.has_value(), full.has_value()) << text;
        if (!fast) continue;
        EXPECT_EQ(fast->unix_seconds, full->unix_seconds) << text;
        EXPECT_EQ(fast->nanosecond, full->nanosecond) << text;
        EXPECT_EQ(fast->offset_seconds, full->offset_seconds) << text;
    }
}

TEST(Rfc3339, ComparesInstantsAcrossOffsets) {
    const auto a = *parse_rfc3339("2024-05-01T12:00:00+02:00");
    const auto b = *parse_rfc3339("2024-05-01T10:00:00Z");
    const auto later = *parse_rfc3339("2024-05-01T10:00:00.000000001Z");
    EXPECT_TRUE(same_instant(a, b));
    EXPECT_FALSE(a < b || b < a);
    EXPECT_TRUE(b < later);
}

TEST(Rfc3339, WritesYearsFractionsAndOffsetsAtTheirEdges) {
    const std::pair<OffsetDateTime, std::string_view> cases[] = {
        {{253402300800, 0, 0}, "+10000-01-01T00:00:00Z"},
        {{-62167219201, 0, 0}, "-0001-12-31T23:59:59Z"},
        {{-377736739200, 0, 0}, "-10000-01-01T00:00:00Z"},
        {{0, 1, 0}, "1970-01-01T00:00:00.000000001Z"},
        {{0, 999'999'999, 0}, "1970-01-01T00:00:00.999999999Z"},
        {{0, 100'000'000, -3600}, "1969-12-31T23:00:00.1-01:00"},
        {{0, 0, -86340}, "1969-12-31T00:01:00-23:59"},
        {{0, 0, 360000}, "1970-01-05T04:00:00+100:00"},
    };
    for (const auto& [t, written] : cases) EXPECT_EQ(format_rfc3339(t), written);
    for (const auto& [date, iso] : {std::pair<Date, std::string_view>{{-1, 3, 4}, "-0001-03-04"},
                                    {{7, 10, 2}, "0007-10-02"},
                                    {{12345, 1, 2}, "+12345-01-02"}})
        EXPECT_EQ(date.iso(), iso);
}

TEST(Rfc3339, WritesOffsetsWithSecondsAsTheSameInstantInUtc) {
    const OffsetDateTime t{0, 0, 30};
    EXPECT_EQ(format_rfc3339(t), "1970-01-01T00:00:00Z");
}

TEST(Rfc2822, ParsesHttpAndMailForms) {
    const std::int64_t nov_1994 = 784111777;  // 1994-11-06T08:49:37Z
    const std::pair<std::string_view, std::int64_t> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov_1994},
        {"sun, 06 nov 1994 08:49:37 gmt", nov_1994},
        {"06 Nov 1994 08:49:37 GMT", nov_1994},
        {"Sun, 6 Nov 1994 08:49:37 UT", nov_1994},
        {"Sun,06 Nov 1994 08:49:37 +0000", nov_1994},
        {"Sun, 06 Nov 1994 10:49:37 +0200", nov_1994},
        {"Sun, 06 Nov 1994 07:19:37 -0130", nov_1994},
        {"Sun, 06 Nov 1994 03:49:37 EST", nov_1994},
        {"Sun, 06 Nov 1994 04:49:37 EDT", nov_1994},
        {"Sun, 06 Nov 1994 02:49:37 CST", nov_1994},
        {"Sun, 06 Nov 1994 00:49:37 PST", nov_1994},
        {"Sun, 06 Nov 1994 01:49:37 MST", nov_1994},
        {"Sun, 06 Nov 1994 08:49 GMT", nov_1994 - 37},
        {"  Sun,  06\tNov\r\n 1994   08:49:37  GMT  ", nov_1994},
        {"Sun, 06 Nov 94 08:49:37 GMT", nov_1994},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
    };
    for (const auto& [text, unix_seconds] : cases) {
        SCOPED_TRACE(text);
        const auto t = parse_rfc2822(text);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->unix_seconds, unix_seconds);
        EXPECT_EQ(t->nanosecond, 0u);
    }
    EXPECT_EQ(parse_rfc2822("Sun, 06 Nov 1994 10:49:37 +0200")->offset_seconds, 7200);
}

TEST(Rfc2822, RefusesOtherText) {
    const std::string_view cases[] = {
        "",
        "1994-11-06T08:49:37Z",
        "2024-05-01T10:00:00+02:00",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        "Mon, 06 Nov 1994 08:49:37 GMT",  // 6 November 1994 was a Sunday
        "Sun 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 XYZ",
        "Sun, 06 Nov 1994 08:49:37 +02",
        "Sun, 06 Nov 1994 08:49:37 +0260",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nvm 1994 08:49:37 GMT",
        "Sun, 006 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT x",
        "Sun, 06 Nov 1994 08:49:37 GMT\r\n",
        "Sun, 06Nov 1994 08:49:37 GMT",
    };
    for (const auto text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc2822(text).has_value());
    }
}

TEST(CalendarDate, ParsesOrNamesTheFault) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"2024-02-29", ""},
        {"0001-01-01", ""},
        {"2023-02-29", "day was not in range"},
        {"2024-04-31", "day was not in range"},
        {"2024/02/01", "a character literal was not valid"},
        {"2024", "a character literal was not valid"},
        {"2024-02-01T00:00", "unexpected trailing characters; the end of input was expected"},
        {"2023-02-29 ", "unexpected trailing characters; the end of input was expected"},
        {"", "the 'year' component could not be parsed"},
        {"24-02-01", "the 'year' component could not be parsed"},
        {"+2024-02-01", "the 'year' component could not be parsed"},
        {"2024-2-01", "the 'month' component could not be parsed"},
        {"2024-13-01", "the 'month' component could not be parsed"},
        {"2024-00-01", "the 'month' component could not be parsed"},
        {"2024-02-1", "the 'day' component could not be parsed"},
        {"2024-02-32", "the 'day' component could not be parsed"},
        {"2024-02-00", "the 'day' component could not be parsed"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_calendar_date(text);
        EXPECT_EQ(parsed.fault, fault);
        EXPECT_EQ(parsed.date.has_value(), fault.empty());
        if (parsed.date) {
            EXPECT_EQ(parsed.date->iso(), text);
        }
    }
}

TEST(Ordinal, BuildsInstantsAndRoundTripsThroughCivil) {
    struct Case { std::int32_t year; std::uint32_t ordinal; std::string_view written; };
    const Case cases[] = {
        {1970, 1, "1970-01-01T12:34:56.789Z"},
        {2024, 60, "2024-02-29T12:34:56.789Z"},
        {2024, 366, "2024-12-31T12:34:56.789Z"},
        {2023, 365, "2023-12-31T12:34:56.789Z"},
        {-9999, 1, "-9999-01-01T12:34:56.789Z"},
        {9999, 365, "9999-12-31T12:34:56.789Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const auto t = from_ordinal(c.year, c.ordinal, 12, 34, 56, 789'000'000, 0);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(format_rfc3339(*t), c.written);
        const CivilParts parts = civil(*t);
        EXPECT_EQ(parts.year, c.year);
        EXPECT_EQ(parts.ordinal_day, c.ordinal);
        EXPECT_EQ(parts.hour, 12u);
        EXPECT_EQ(parts.minute, 34u);
        EXPECT_EQ(parts.second, 56u);
    }
}

TEST(Ordinal, HonoursTheOffsetAndRefusesOutOfRange) {
    const auto east = from_ordinal(2024, 1, 1, 0, 0, 0, 2 * 3600);
    ASSERT_TRUE(east.has_value());
    EXPECT_EQ(format_rfc3339(*east), "2024-01-01T01:00:00+02:00");
    EXPECT_EQ(civil(OffsetDateTime{east->unix_seconds, 0, 0}).ordinal_day, 365u);  // still 2023 in UTC

    EXPECT_TRUE(from_ordinal(2024, 1, 0, 0, 0, 0, -(25 * 3600 + 59 * 60 + 59)).has_value());
    const struct { std::int32_t year; std::uint32_t ordinal, hour, minute, second, nano; std::int32_t offset; } bad[] = {
        {2023, 366, 0, 0, 0, 0, 0}, {2024, 367, 0, 0, 0, 0, 0}, {2024, 0, 0, 0, 0, 0, 0},
        {10000, 1, 0, 0, 0, 0, 0},  {-10000, 1, 0, 0, 0, 0, 0}, {2024, 1, 24, 0, 0, 0, 0},
        {2024, 1, 0, 60, 0, 0, 0},  {2024, 1, 0, 0, 60, 0, 0},  {2024, 1, 0, 0, 0, 1'000'000'000, 0},
        {2024, 1, 0, 0, 0, 0, 26 * 3600},
    };
    for (const auto& b : bad)
        EXPECT_FALSE(from_ordinal(b.year, b.ordinal, b.hour, b.minute, b.second, b.nano, b.offset).has_value())
            << b.year << " day " << b.ordinal;
}

TEST(Now, IsUtcAndAfterTheBuildOfThisTest) {
    const auto now = now_utc();
    EXPECT_EQ(now.offset_seconds, 0);
    EXPECT_LT(now.nanosecond, 1'000'000'000u);
    EXPECT_TRUE(*parse_rfc3339("2024-01-01T00:00:00Z") < now);
}

}  // namespace
}  // namespace tarnwick::time
