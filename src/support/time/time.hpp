// Date and time: current UTC time, RFC 3339 and RFC 2822 parsing, RFC 3339 rendering, calendar dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::time {

// An instant with the UTC offset it was written with.
struct OffsetDateTime {
    std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;  // east of UTC
    friend bool operator<(const OffsetDateTime& a, const OffsetDateTime& b) noexcept {
        return a.unix_seconds != b.unix_seconds ? a.unix_seconds < b.unix_seconds : a.nanosecond < b.nanosecond;
    }
    friend bool same_instant(const OffsetDateTime& a, const OffsetDateTime& b) noexcept {
        return a.unix_seconds == b.unix_seconds && a.nanosecond == b.nanosecond;
    }
};

OffsetDateTime now_utc();

std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);
// The same parser, with its description of the fault when the text does not parse
// ("the 'hour' component could not be parsed", "a character literal was not valid", ...).
struct DateTimeParse { std::optional<OffsetDateTime> time; std::string fault; };
DateTimeParse parse_rfc3339_or_fault(std::string_view text);
std::optional<OffsetDateTime> parse_rfc2822(std::string_view text);  // includes the HTTP date form

// RFC 3339 in the offset it carries: "Z" for a zero offset, fraction only when non-zero, trailing zeros dropped.
std::string format_rfc3339(const OffsetDateTime& t);

// Calendar fields of the instant in its own offset.
struct CivilParts {
    std::int32_t year; std::uint32_t month, day, hour, minute, second, ordinal_day;
};
CivilParts civil(const OffsetDateTime& t);
// From year, day of year (1-based), time of day, nanosecond and offset; nullopt when out of range.
std::optional<OffsetDateTime> from_ordinal(std::int32_t year, std::uint32_t ordinal, std::uint32_t hour,
                                           std::uint32_t minute, std::uint32_t second, std::uint32_t nanosecond,
                                           std::int32_t offset_seconds);

struct Date {
    std::int32_t year; std::uint32_t month, day;
    std::string iso() const;  // YYYY-MM-DD
};
// "[year]-[month]-[day]": gives the date, or the parser's description of the fault
// ("a character literal was not valid", "the 'month' component could not be parsed",
// "unexpected trailing characters; the end of input was expected", "day was not in range").
struct DateParse { std::optional<Date> date; std::string fault; };
DateParse parse_calendar_date(std::string_view text);

}  // namespace tarnwick::time
