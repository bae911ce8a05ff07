/*
 * Parses and writes URL hosts. append_host chooses a path by shape: bracketed text goes through
 * parse_ipv6 and append_ipv6, hosts of non-special schemes are opaque and only checked and
 * percent-encoded, and special schemes go through append_domain. append_domain percent-decodes the
 * name, maps it to ASCII, through one shared ICU UTS #46 object when needed and otherwise by
 * lower-casing, refuses forbidden characters, and rewrites the result as dotted IPv4 when its last
 * label is numeric. Each function appends to out and reports failure with a text, which can leave
 * out partly written.
 */
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "support/core/texts/url.hpp"
#include "support/url/detail.hpp"

namespace tarnwick::url::detail {
namespace {

bool is_forbidden_host(unsigned char c) noexcept {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains are stricter than opaque hosts: every C0 control, '%' and DEL are also forbidden.
bool is_forbidden_domain(unsigned char c) noexcept {
    return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- IPv6 -------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
    Ipv6 address{};
    std::size_t piece = 0, p = 0;
    // The index of the piece where "::" appeared; the pieces read after it are moved to the end
    // once the loop ends.
    std::optional<std::size_t> compress;
    // Reading past the end gives NUL, which is no digit, colon or dot, so lookahead needs no
    // separate bounds checks.
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto eof = [&] { return p >= in.size(); };

    // A leading ':' must be "::"; the first piece stays zero and compression starts at piece 1.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        // A second "::" is refused.
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // Up to four hex digits form one 16-bit piece; a fifth digit is refused by the separator
        // check that follows.
        while (length < 4 && !eof() && is_ascii_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p, ++length;
        }
        // A dot after the digits starts an embedded IPv4 tail, so the cursor goes back to where
        // the digits began and they are read again as decimal.
        if (at(p) == '.' && !eof()) {
            if (length == 0) return std::nullopt;
            p -= length;
            // The four decimal numbers fill two pieces, so at most six pieces may come before
            // them.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(p))) {
                    unsigned digit = static_cast<unsigned>(at(p) - '0');
                    // A number that starts with 0 may not have more digits, so "01" is refused.
                    if (!v4) v4 = digit;
                    else if (*v4 == 0) return std::nullopt;
                    else *v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                // Each pair of numbers fills one piece: "1.2" gives 0x0102.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        // A ':' must be followed by more text; a lone trailing ':' is refused.
        if (!eof() && at(p) == ':') {
            ++p;
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after the compression point to the end. Example "1::2": the loop
        // leaves [1,0,2,0,0,0,0,0] with compress 2 and piece 3, so one swap moves the 2 to index
        // 7, giving [1,0,0,0,0,0,0,2].
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        // Without "::", exactly eight pieces are required.
        return std::nullopt;
    }
    return address;
}

void append_ipv6(const Ipv6& address, std::string& out) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting best at 1 means a single zero piece is never compressed, only runs of two or more.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) best = j - i, compress = i;
        i = j == i ? i + 1 : j;
    }
    constexpr char hex[] = "0123456789abcdef";
    out += '[';
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress && *compress == i) {
            // The previous piece already wrote its ':', so one more is enough except at the start.
            // Example: [1,0,0,0,0,0,0,2] is written "[1::2]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned nibble = (address[i] >> shift) & 0xF;
            // Leading zeros of a piece are dropped, but a zero piece still writes "0".
            if (nibble != 0 || started || shift == 0) out += hex[nibble], started = true;
        }
        if (i != 7) out += ':';
    }
    out += ']';
}

// ---- IPv4 -------------------------------------------------------------------------------------

constexpr std::uint64_t too_big = std::uint64_t{1} << 33;  // above any acceptable part; stops overflow

std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
    if (in.empty()) return std::nullopt;
    unsigned radix = 10;
    // "0x" or "0X" selects hex, and a leading '0' followed by more characters selects octal:
    // "0x7f" is 127, "010" is 8, and "0x" alone is 0.
    if (in.size() >= 2 && in[0] == '0' && (in[1] | 0x20) == 'x') {
        in.remove_prefix(2);
        radix = 16;
    } else if (in.size() >= 2 && in[0] == '0') {
        in.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : in) {
        unsigned digit;
        if (radix == 16 && is_ascii_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * radix + digit;
        // Clamping keeps the multiplication from overflowing on long input; the clamped value is
        // still too large for any part.
        if (value > too_big) value = too_big;
    }
    return value;
}

// The last label, ignoring one trailing dot.
std::string_view last_label(std::string_view domain) {
    if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    auto dot = domain.rfind('.');
    return dot == std::string_view::npos ? domain : domain.substr(dot + 1);
}

bool ends_in_number(std::string_view domain) {
    auto last = last_label(domain);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    // The last label counts as a number when it is all decimal digits or any form
    // parse_ipv4_number accepts, so "a.0x1f" counts and "example.com" does not.
    return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
    // One trailing dot is ignored, but a lone "." keeps it and then fails on its empty part.
    if (!in.empty() && in.back() == '.' && in.size() > 1) in.remove_suffix(1);
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        auto dot = in.find('.', start);
        auto part = in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // More than four parts are refused, and an empty part, as in "1..2", fails in
        // parse_ipv4_number.
        if (count == 4) return std::nullopt;
        auto number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers[count++] = *number;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last part fills all the remaining bytes, so with three parts it must be below 2^16.
    // Example: "192.168.1" is 192<<24 + 168<<16 + 1, written as 192.168.0.1.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Writes the four bytes in dotted decimal, the highest byte first.
void append_ipv4(std::uint32_t address, std::string& out) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) out += '.';
    }
}

// ---- domains ----------------------------------------------------------------------------------

const UIDNA* uts46() {
    struct Close {
        void operator()(UIDNA* p) const noexcept { uidna_close(p); }
    };
    // Built once, on first use, and shared by all calls; if opening fails the pointer stays null,
    // and to_ascii_icu then fails every domain.
    static const std::unique_ptr<UIDNA, Close> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength stay off; the hyphen and length errors
        // that ICU still reports are masked in to_ascii_icu.
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        return std::unique_ptr<UIDNA, Close>(U_SUCCESS(status) ? p : nullptr);
    }();
    return instance.get();
}

bool to_ascii_icu(std::string_view domain, std::string& out) {
    if (domain.size() > static_cast<std::size_t>(INT32_MAX) || !uts46()) return false;
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    const std::size_t start = out.size();
    // The first guess leaves some room for growth; on overflow ICU reports the length it needs,
    // and the second attempt uses that.
    std::size_t capacity = std::min<std::size_t>(domain.size() + 16, INT32_MAX);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // out grows in place after its existing content and is cut back to the written length only
        // on success.
        out.resize(start + capacity);
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                                out.data() + start, static_cast<int32_t>(capacity), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = static_cast<std::size_t>(length);
            continue;
        }
        // The errors in ignored are tolerated; any other error, or an empty result, fails the
        // domain.
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length == 0) return false;
        out.resize(start + static_cast<std::size_t>(length));
        return true;
    }
    return false;
}

// An ASCII domain with no punycode label maps to its lower-case form, so ICU is needed only otherwise.
bool needs_idna(std::string_view domain) {
    for (std::size_t i = 0; i < domain.size(); ++i) {
        if (static_cast<unsigned char>(domain[i]) >= 0x80) return true;
        // Catches a label that starts with "xn--" in any case, so that it goes through ICU.
        if ((i == 0 || domain[i - 1] == '.') && domain.size() - i >= 4 && (domain[i] | 0x20) == 'x' &&
            (domain[i + 1] | 0x20) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-')
            return true;
    }
    return false;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded; other '%' signs are kept as written
        // and later fail the forbidden-character check.
        if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string_view append_domain(std::string_view input, std::string& out) {
    std::string decoded;
    std::string_view domain = input;
    // decoded owns the bytes that domain views, so it must live until the end of the function.
    if (input.find('%') != std::string_view::npos) domain = decoded = percent_decode(input);

    const std::size_t start = out.size();
    if (needs_idna(domain)) {
        if (!to_ascii_icu(domain, out)) return texts::url::invalid_idna;
    } else {
        // An empty name is refused on the ASCII path too, just as an empty result is in
        // to_ascii_icu.
        if (domain.empty()) return texts::url::invalid_idna;
        for (char c : domain) out += ascii_lower(c);
    }
    // The check runs on the ASCII result rather than the input, so characters produced by the IDNA
    // mapping are checked too.
    std::string_view ascii(out.data() + start, out.size() - start);
    for (char c : ascii)
        if (is_forbidden_domain(static_cast<unsigned char>(c))) return texts::url::invalid_domain_character;
    if (ends_in_number(ascii)) {
        auto address = parse_ipv4(ascii);
        if (!address) return texts::url::invalid_ipv4;
        out.resize(start);
        append_ipv4(*address, out);
    }
    return {};
}

}  // namespace

std::string_view append_host(std::string_view input, bool special, std::string& out) {
    if (!input.empty() && input.front() == '[') {
        // Bracketed input must end with ']', and what lies between the brackets goes to
        // parse_ipv6.
        if (input.size() < 2 || input.back() != ']') return texts::url::invalid_ipv6;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return texts::url::invalid_ipv6;
        append_ipv6(*address, out);
        return {};
    }
    // Opaque host: forbidden characters fail, C0 controls and non-ASCII bytes are percent-encoded,
    // and case is kept.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host(static_cast<unsigned char>(c))) return texts::url::invalid_domain_character;
        append_encoded(input, EncodeSet::c0_control, out);
        return {};
    }
    return append_domain(input, out);
}

}  // namespace tarnwick::url::detail
