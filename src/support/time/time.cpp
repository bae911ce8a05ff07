/*
 * Parses and writes timestamps: RFC 3339 text, RFC 2822 dates, bare calendar dates, and
 * day-of-year input. Each parser checks the syntax with Scanner or fixed indexes, checks the
 * calendar day with calendar_day, and builds the instant with make_instant, which subtracts the
 * written offset from the local seconds. civil goes the other way, splitting an instant into
 * fields in its own offset, and format_rfc3339 writes those fields. FieldReader keeps only the
 * first fault, so a chain of reads needs no checks between steps and the caller looks at the fault
 * once.
 */
#include "support/time/time.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "support/core/texts/time.hpp"
#include "support/time/scanner.hpp"

namespace tarnwick::time {

namespace chr = std::chrono;
namespace txt = texts::time;

namespace {

constexpr std::int64_t seconds_per_day = 86'400;

// Wraps the component name in the open and close texts to form the fault message.
std::string component_fault(std::string_view name) {
    return std::string(txt::component_open).append(name).append(txt::component_close);
}

std::string day_out_of_range() { return std::string(txt::day).append(txt::not_in_range); }


// Per-field ranges still let through days past the month's end, such as 2023-02-29 or an April 31;
// year_month_day::ok refuses those.
std::optional<chr::sys_days> calendar_day(std::int32_t year, std::uint32_t month, std::uint32_t day) {
    const chr::year_month_day ymd{chr::year{year}, chr::month{month}, chr::day{day}};
    if (!ymd.ok()) return std::nullopt;
    return chr::sys_days{ymd};
}

OffsetDateTime make_instant(chr::sys_days day, std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                            std::uint32_t nanosecond, std::int32_t offset) {
    // Local seconds as written, then minus the offset (east of UTC is positive) to give UTC.
    // Example: 1970-01-01T01:00:00+01:00 has local 3600 and offset 3600, so unix_seconds is 0.
    const std::int64_t local = std::int64_t{day.time_since_epoch().count()} * seconds_per_day + hour * 3600 +
                               minute * 60 + second;
    return {local - offset, nanosecond, offset};
}

// Reads fixed-width fields in order; the first fault is kept and every later read gives nothing.
struct FieldReader {
    Scanner& in;
    // Empty while every read has succeeded; afterwards it holds the first fault's text, which
    // callers move out.
    std::string fault;

    std::optional<std::uint32_t> read(std::string_view component, std::size_t width, std::uint32_t low,
                                      std::uint32_t high) {
        // After a fault, later reads neither consume input nor overwrite the fault, so the
        // reported fault is always the earliest one.
        if (!fault.empty()) return std::nullopt;
        // Exactly width digits; too few leave the cursor where it was and count as a fault of this
        // component, as does a value outside low..high.
        auto value = in.digits(width, width);
        if (!value || *value < low || *value > high) {
            fault = component_fault(component);
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*value);
    }
    // "YYYY-MM-DD", each field in its own range; whether the month has that day is checked later.
    std::optional<Date> date() {
        const auto year = read(txt::year, 4, 0, 9999);
        literal('-');
        const auto month = read(txt::month, 2, 1, 12);
        literal('-');
        const auto day = read(txt::day, 2, 1, 31);
        // The separator reads above run unconditionally, and any fault among the five steps shows
        // up here, so year, month and day are all present past this line.
        if (!fault.empty()) return std::nullopt;
        return Date{static_cast<std::int32_t>(*year), *month, *day};
    }
    bool literal(char expected, bool any_case = false) {
        if (!fault.empty()) return false;
        if (in.accept(expected, any_case)) return true;
        // A wrong separator gives the generic literal fault rather than a component name.
        fault = std::string(txt::invalid_literal);
        return false;
    }
};

// Second 60 at the last minute of a UTC day, the only place a leap second is inserted, reads as that day's
// last nanosecond; anywhere else, or in text that is faulty after it, it is refused as the second.
DateTimeParse leap_second(std::string_view text, std::size_t second_at) {
    // Reparses the whole text with the "60" at second_at replaced by "59", so the rest of the text
    // gets every check of the full parser.
    std::string before_leap(text);
    before_leap.replace(second_at, 2, "59");
    DateTimeParse parsed = parse_rfc3339_or_fault(before_leap);
    // Brings negative remainders into 0..86399 so instants before 1970 work: -1 gives 86399.
    const auto utc_seconds_of_day = [](std::int64_t unix_seconds) {
        return (unix_seconds % seconds_per_day + seconds_per_day) % seconds_per_day;
    };
    // The instant must be 23:59:59 UTC, whatever offset it was written in:
    // 1990-12-31T15:59:60-08:00 is accepted because it is 23:59:59Z, while
    // 1990-12-31T23:59:60-08:00 is refused.
    if (!parsed.time || utc_seconds_of_day(parsed.time->unix_seconds) != seconds_per_day - 1)
        return {std::nullopt, component_fault(txt::second)};
    // Any fraction that was written is overwritten; the leap second is held as the last nanosecond
    // before the next UTC day.
    parsed.time->nanosecond = 999'999'999;
    return parsed;
}

}  // namespace

OffsetDateTime now_utc() {
    const auto since_epoch = chr::system_clock::now().time_since_epoch();
    // Floors rather than truncates, so the nanosecond part stays in 0..999999999 even for a clock
    // before 1970; the offset is always zero.
    const auto whole = chr::floor<chr::seconds>(since_epoch);
    return {whole.count(), static_cast<std::uint32_t>(chr::duration_cast<chr::nanoseconds>(since_epoch - whole).count()),
            0};
}

// Reads the date, a 'T' in either case and the time through one FieldReader, then an optional
// fraction and the zone through the Scanner directly, and checks the calendar day only after all
// syntax has passed.
DateTimeParse parse_rfc3339_or_fault(std::string_view text) {
    Scanner in(text);
    FieldReader f{in, {}};
    const auto date = f.date();
    f.literal('T', true);
    const auto hour = f.read(txt::hour, 2, 0, 23);
    f.literal(':');
    const auto minute = f.read(txt::minute, 2, 0, 59);
    f.literal(':');
    const auto second = f.read(txt::second, 2, 0, 60);
    // One check covers the date, the 'T' and the three time fields, and reports the first of their
    // faults.
    if (!f.fault.empty()) return {std::nullopt, std::move(f.fault)};
    // position() is just past the two second digits, so subtracting 2 points at the "60".
    if (*second == 60) return leap_second(text, in.position() - 2);

    std::uint32_t nanosecond = 0;
    if (in.accept('.')) {
        const std::size_t start = in.position();
        // One to nine digits are kept. Example: ".25" reads 25 over two digits, and the loop below
        // multiplies it by 10 seven times to give 250000000.
        const auto fraction = in.digits(1, 9);
        if (!fraction) return {std::nullopt, component_fault(txt::subsecond)};
        nanosecond = static_cast<std::uint32_t>(*fraction);
        for (std::size_t width = in.position() - start; width < 9; ++width) nanosecond *= 10;
        while (in.peek_digit()) in.digits(1, 1);  // finer than a nanosecond: read and dropped
    }

    std::int32_t offset = 0;
    // 'Z' or 'z' means UTC; otherwise a sign is required, and a missing sign is reported as an
    // offset-hour fault.
    if (!in.accept('Z', true)) {
        int sign = 0;
        if (in.accept('+')) sign = 1;
        else if (in.accept('-')) sign = -1;
        else return {std::nullopt, component_fault(txt::offset_hour)};
        // The reader's fault is still empty here, so these reads run normally: "+05:30" gives
        // 5*3600 + 30*60 = 19800 seconds.
        const auto off_hour = f.read(txt::offset_hour, 2, 0, 23);
        f.literal(':');
        const auto off_minute = f.read(txt::offset_minute, 2, 0, 59);
        if (!f.fault.empty()) return {std::nullopt, std::move(f.fault)};
        offset = sign * static_cast<std::int32_t>(*off_hour * 3600 + *off_minute * 60);
    }
    if (!in.at_end()) return {std::nullopt, std::string(txt::trailing)};

    // The day-of-month check comes after all syntax checks, so a well-formed 2023-02-30 is
    // reported as out of range rather than as a syntax fault.
    const auto day = calendar_day(date->year, date->month, date->day);
    if (!day) return {std::nullopt, day_out_of_range()};
    return {make_instant(*day, *hour, *minute, *second, nanosecond, offset), {}};
}

namespace {

// The usual form, "YYYY-MM-DDTHH:MM:SS", a fraction of one or more digits, then "Z" or "+HH:MM", read in one
// pass; nullopt for anything else, which the full parser then reads and names the fault of.
std::optional<OffsetDateTime> parse_plain_rfc3339(std::string_view text) {
    // Reads a fixed-width run of digits at a known index; every caller has already made sure those
    // indexes are inside the text.
    const auto number = [&](std::size_t at, std::size_t width, std::uint32_t high) -> std::optional<std::uint32_t> {
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (!Scanner::is_digit(text[i])) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        }
        if (value > high) return std::nullopt;
        return value;
    };
    // Twenty characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ", so indexes 0 to 19
    // can be read without further checks.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || Scanner::lower(text[10]) != 't' || text[13] != ':' ||
        text[16] != ':')
        return std::nullopt;
    // Second 60 is over the limit here, so leap seconds, like every other form this reader
    // declines, are left to the full parser.
    const auto year = number(0, 4, 9999), month = number(5, 2, 12), day = number(8, 2, 31),
               hour = number(11, 2, 23), minute = number(14, 2, 59), second = number(17, 2, 59);
    // number only checks upper bounds, so a month or day of zero is refused here.
    if (!year || !month || *month == 0 || !day || *day == 0 || !hour || !minute || !second) return std::nullopt;
    std::size_t i = 19;
    std::uint32_t nanosecond = 0;
    if (text[i] == '.') {
        const std::size_t start = ++i;
        // Every digit of the fraction is consumed, but only the first nine count, so ".1234567891"
        // gives 123456789 nanoseconds.
        for (; i < text.size() && Scanner::is_digit(text[i]); ++i)
            if (i - start < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // A dot with no digit after it is declined.
        if (i == start) return std::nullopt;
        for (std::size_t width = i - start; width < 9; ++width) nanosecond *= 10;
    }
    std::int32_t offset = 0;
    // The zone must end the text exactly, "Z" being one character and "+HH:MM" six, so any
    // trailing text falls to the last branch.
    if (i + 1 == text.size() && Scanner::lower(text[i]) == 'z') {
        // UTC
    } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
        const auto off_hour = number(i + 1, 2, 23), off_minute = number(i + 4, 2, 59);
        if (!off_hour || !off_minute) return std::nullopt;
        offset = (text[i] == '-' ? -1 : 1) * static_cast<std::int32_t>(*off_hour * 3600 + *off_minute * 60);
    } else {
        return std::nullopt;
    }
    // The calendar check comes last, as in the full parser.
    const auto date = calendar_day(static_cast<std::int32_t>(*year), *month, *day);
    if (!date) return std::nullopt;
    return make_instant(*date, *hour, *minute, *second, nanosecond, offset);
}

}  // namespace

// The fast path handles the common forms; when it declines, the full parser decides, and its fault
// text is dropped.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text) {
    if (auto t = parse_plain_rfc3339(text)) return t;
    return parse_rfc3339_or_fault(text).time;
}

CivilParts civil(const OffsetDateTime& t) {
    // Adding the offset gives local wall time, so the fields come out in the offset the instant
    // carries.
    const std::int64_t local = t.unix_seconds + t.offset_seconds;
    // Floor division, so negative counts round to the earlier day. Example: local -1 gives days -1
    // and seconds_of_day 86399, which is 1969-12-31 23:59:59.
    const std::int64_t days = local >= 0 ? local / seconds_per_day : -((-local + seconds_per_day - 1) / seconds_per_day);
    const auto seconds_of_day = static_cast<std::uint32_t>(local - days * seconds_per_day);
    const chr::sys_days day{chr::days{days}};
    const chr::year_month_day ymd{day};
    // ordinal_day counts from January 1 of the same year, plus one so that January 1 is day 1.
    const chr::sys_days new_year{ymd.year() / chr::January / 1};
    return {static_cast<std::int32_t>(ymd.year()),
            static_cast<std::uint32_t>(ymd.month()),
            static_cast<std::uint32_t>(ymd.day()),
            seconds_of_day / 3600,
            seconds_of_day / 60 % 60,
            seconds_of_day % 60,
            static_cast<std::uint32_t>((day - new_year).count() + 1)};
}

std::optional<OffsetDateTime> from_ordinal(std::int32_t year, std::uint32_t ordinal, std::uint32_t hour,
                                           std::uint32_t minute, std::uint32_t second, std::uint32_t nanosecond,
                                           std::int32_t offset_seconds) {
    // The widest offset the credential store can hold: 25:59:59 either way.
    constexpr std::int32_t max_offset = 25 * 3600 + 59 * 60 + 59;
    // Years are limited to four digits with either sign, and the time fields to their usual
    // ranges, so a second of 60 is refused.
    if (year < -9999 || year > 9999 || hour > 23 || minute > 59 || second > 59 || nanosecond > 999'999'999 ||
        offset_seconds < -max_offset || offset_seconds > max_offset)
        return std::nullopt;
    const chr::year y{year};
    // The upper bound depends on the year: in 2024 ordinal 60 is February 29 and 366 is December
    // 31, while in 2023 ordinal 366 is refused.
    if (ordinal < 1 || ordinal > (y.is_leap() ? 366u : 365u)) return std::nullopt;
    const chr::sys_days day = chr::sys_days{y / chr::January / 1} + chr::days{ordinal - 1};
    return make_instant(day, hour, minute, second, nanosecond, offset_seconds);
}

namespace {

// `value` in at least `width` digits, zeros first.
char* write_padded(char* to, std::uint64_t value, std::size_t width) {
    // Twenty characters hold any 64-bit unsigned value in decimal, so to_chars cannot run short.
    char digits[20];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    // Zeros are added only when the number is narrower than width; a wider number is written
    // whole, so 12345 with width 4 gives "12345".
    for (; width > length; --width) *to++ = '0';
    std::memcpy(to, digits, length);
    return to + length;
}

// Writes exactly two digits, so value must be below 100.
char* write_two(char* to, std::uint32_t value) {
    *to++ = static_cast<char>('0' + value / 10);
    *to++ = static_cast<char>('0' + value % 10);
    return to;
}

// Four digits for the years RFC 3339 knows, else a sign and at least four digits.
char* write_year(char* to, std::int32_t year) {
    // Examples: 2024 becomes "2024", -44 becomes "-0044" and 12345 becomes "+12345".
    if (year >= 0 && year <= 9999) return write_padded(to, static_cast<std::uint64_t>(year), 4);
    *to++ = year < 0 ? '-' : '+';
    const std::int64_t magnitude = year < 0 ? -std::int64_t{year} : year;
    return write_padded(to, static_cast<std::uint64_t>(magnitude), 4);
}

}  // namespace

std::string format_rfc3339(const OffsetDateTime& t) {
    // RFC 3339 offsets have no seconds; such an offset is written as UTC so the instant stays exact.
    const OffsetDateTime shown = t.offset_seconds % 60 == 0 ? t : OffsetDateTime{t.unix_seconds, t.nanosecond, 0};
    const CivilParts c = civil(shown);
    // The buffer holds an eleven-character signed year, the fixed fields, nine fraction digits and
    // an offset.
    char text[80];
    char* to = write_year(text, c.year);
    *to++ = '-';
    to = write_two(to, c.month);
    *to++ = '-';
    to = write_two(to, c.day);
    *to++ = 'T';
    to = write_two(to, c.hour);
    *to++ = ':';
    to = write_two(to, c.minute);
    *to++ = ':';
    to = write_two(to, c.second);
    if (shown.nanosecond != 0) {
        *to++ = '.';
        std::uint32_t fraction = shown.nanosecond;
        std::size_t digits = 9;
        // Strips trailing zeros and narrows the width to match, keeping the leading zeros:
        // 120000000 becomes "12" and 5000 becomes "000005". The loop ends because nanosecond is
        // non-zero here.
        for (; fraction % 10 == 0; fraction /= 10) --digits;
        to = write_padded(to, fraction, digits);
    }
    if (shown.offset_seconds == 0) {
        *to++ = 'Z';
    } else {
        // Hours are padded to two digits and minutes come from the remainder, so -19800 becomes
        // "-05:30".
        const std::int32_t magnitude = shown.offset_seconds < 0 ? -shown.offset_seconds : shown.offset_seconds;
        *to++ = shown.offset_seconds < 0 ? '-' : '+';
        to = write_padded(to, static_cast<std::uint32_t>(magnitude / 3600), 2);
        *to++ = ':';
        to = write_two(to, static_cast<std::uint32_t>(magnitude / 60 % 60));
    }
    return std::string(text, to);
}

namespace {

// Ordered so that each index equals chrono::weekday::c_encoding, with Sunday as 0, so
// parse_rfc2822 compares them directly.
constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The index plus one is the month number.
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
struct NamedZone { std::string_view name; std::int32_t hours; };
// Each name stands for a whole number of hours; a name not in this table is refused.
constexpr std::array<NamedZone, 10> named_zones = {{{"UT", 0}, {"GMT", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6},
                                                    {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}}};

// Case-insensitive lookup; an empty word matches no entry, since every name has letters.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i)
        if (equals_ignoring_case(names[i], word)) return i;
    return std::nullopt;
}

std::optional<std::int32_t> rfc2822_zone(Scanner& in) {
    int sign = 0;
    if (in.accept('+')) sign = 1;
    else if (in.accept('-')) sign = -1;
    if (sign != 0) {
        // Exactly four digits, and a fifth digit after them is refused. Examples: "+0530" gives
        // 19800 and "-0800" gives -28800.
        const auto hhmm = in.digits(4, 4);
        if (!hhmm || in.peek_digit() || *hhmm / 100 > 23 || *hhmm % 100 > 59) return std::nullopt;
        return sign * static_cast<std::int32_t>(*hhmm / 100 * 3600 + *hhmm % 100 * 60);
    }
    // Without a sign, the zone must be one of the named zones, compared without regard to case.
    const std::string_view word = in.letters();
    for (const auto& zone : named_zones)
        if (equals_ignoring_case(zone.name, word)) return zone.hours * 3600;
    return std::nullopt;
}

// Two- and three-digit years are the obsolete forms: 00-49 mean 2000-2049, the rest count from 1900.
std::optional<std::int32_t> rfc2822_year(Scanner& in) {
    const std::size_t start = in.position();
    const auto value = in.digits(2, 4);
    // Five or more digits are refused rather than split.
    if (!value || in.peek_digit()) return std::nullopt;
    const auto year = static_cast<std::int32_t>(*value);
    // The digit count, not the value, picks the rule: "49" is 2049, "50" is 1950, "099" is 1999
    // and "0099" is year 99.
    switch (in.position() - start) {
        case 2: return year < 50 ? 2000 + year : 1900 + year;
        case 3: return 1900 + year;
        default: return year;
    }
}

}  // namespace

std::optional<OffsetDateTime> parse_rfc2822(std::string_view text) {
    Scanner in(text);
    // Leading folding space is allowed. The text has a weekday only when it does not start with a
    // digit, and that weekday must be followed by a comma.
    in.skip_folding_space();
    std::optional<std::size_t> weekday;
    if (!in.peek_digit()) {
        weekday = index_of(day_names, in.letters());
        if (!weekday) return std::nullopt;
        in.skip_folding_space();
        if (!in.accept(',')) return std::nullopt;
        in.skip_folding_space();
    }
    const auto day = in.digits(1, 2);
    // The day is one or two digits followed by space; whether the month has that day is checked
    // with the whole date below.
    if (!day || in.peek_digit() || !in.skip_folding_space()) return std::nullopt;
    const auto month = index_of(month_names, in.letters());
    if (!month || !in.skip_folding_space()) return std::nullopt;
    const auto year = rfc2822_year(in);
    if (!year || !in.skip_folding_space()) return std::nullopt;

    // Hours and minutes take exactly two digits each; the seconds field and its colon may be
    // absent, which leaves second at 0.
    const auto hour = in.digits(2, 2);
    if (!hour || *hour > 23 || !in.accept(':')) return std::nullopt;
    const auto minute = in.digits(2, 2);
    if (!minute || *minute > 59) return std::nullopt;
    std::uint64_t second = 0;
    if (in.accept(':')) {
        const auto s = in.digits(2, 2);
        if (!s || *s > 59) return std::nullopt;
        second = *s;
    }
    // Space is required between the time and the zone, and a third digit after the last time field
    // is refused.
    if (in.peek_digit() || !in.skip_folding_space()) return std::nullopt;
    const auto offset = rfc2822_zone(in);
    if (!offset) return std::nullopt;
    // Trailing folding space is allowed, but nothing else.
    in.skip_folding_space();
    if (!in.at_end()) return std::nullopt;

    // The month_names index starts at 0, hence the +1.
    const auto date = calendar_day(*year, static_cast<std::uint32_t>(*month + 1), static_cast<std::uint32_t>(*day));
    if (!date) return std::nullopt;
    // A weekday that does not match the date is refused: "Mon, 01 Jan 2024" passes and "Tue, 01
    // Jan 2024" does not.
    if (weekday && chr::weekday{*date}.c_encoding() != *weekday) return std::nullopt;
    // RFC 2822 has no fraction, so nanosecond is 0.
    return make_instant(*date, static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute),
                        static_cast<std::uint32_t>(second), 0, *offset);
}

// Same year rule as format_rfc3339: a sign and at least four digits outside 0..9999.
std::string Date::iso() const {
    char text[32];
    char* to = write_year(text, year);
    *to++ = '-';
    to = write_padded(to, month, 2);
    *to++ = '-';
    to = write_padded(to, day, 2);
    return std::string(text, to);
}

DateParse parse_calendar_date(std::string_view text) {
    Scanner in(text);
    FieldReader f{in, {}};
    const auto date = f.date();
    if (!date) return {std::nullopt, std::move(f.fault)};
    // Only the bare date is accepted; anything after the day, such as a time, is a trailing fault.
    if (!in.at_end()) return {std::nullopt, std::string(txt::trailing)};
    // Checked last, so syntax faults are reported before a day like 2023-02-30 that does not exist
    // in its month.
    if (!calendar_day(date->year, date->month, date->day)) return {std::nullopt, day_out_of_range()};
    return {date, {}};
}

}  // namespace tarnwick::time
