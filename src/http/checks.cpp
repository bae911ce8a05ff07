/*
 * Validates the headers of an incoming MCP request, each helper a pure function of the header
 * text. check_host splits the Host value into a host and an optional port, checks their syntax and
 * then compares the host, ignoring ASCII case, with texts::http::allowed_hosts. accepts walks the
 * comma-separated ranges of an Accept header and honours q=0. is_json_content_type and
 * supported_protocol_version are plain comparisons. All case folding is ASCII only, through lower.
 */
#include "http/checks.hpp"

#include <array>
#include <charconv>

#include "http/bearer.hpp"
#include "support/core/texts/http.hpp"

namespace tarnwick::http {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
bool is_alnum(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'z'); }

// reg-name or IPv4 literal: unreserved, sub-delims and percent-escapes.
bool valid_reg_name(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_alnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
        // A '%' needs two hex digits inside the string: "a%2" fails, because i + 2 equals the
        // size.
        if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Checks characters and the presence of a colon only, not the number of groups; "::1" passes.
bool valid_ipv6_text(std::string_view s) {
    if (s.size() < 2) return false;
    for (char c : s)
        if (!is_hex(c) && c != ':' && c != '.') return false;
    return s.find(':') != std::string_view::npos;
}

// Leading zeros are accepted within five digits ("08080" is 8080), and "65536" fails; from_chars
// takes no sign, so "+80" fails.
bool valid_port(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size() && value <= 65535;
}

}  // namespace

HostVerdict check_host(std::optional<std::string_view> header) {
    if (!header) return HostVerdict::missing;
    if (!visible_header_value(*header)) return HostVerdict::bad_encoding;
    const std::string_view authority = trim(*header);
    std::string_view host, rest;
    // "[::1]:8080" gives host "::1" and rest ":8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return HostVerdict::invalid;
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
        if (!valid_ipv6_text(host)) return HostVerdict::invalid;
    } else {
        // The first colon splits the value: "localhost:3000" gives rest ":3000", while "a:1:2"
        // gives ":1:2", whose port check then fails.
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
        if (!valid_reg_name(host)) return HostVerdict::invalid;
    }
    // The rest must be empty or a colon with a valid port, so "localhost:" and "[::1]x" are both
    // invalid.
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return HostVerdict::invalid;

    for (auto name : texts::http::allowed_hosts)
        if (iequals(host, name)) return HostVerdict::allowed;
    return HostVerdict::forbidden;
}

bool accepts(std::string_view accept, std::string_view media_type) {
    const auto slash = media_type.find('/');
    const std::string_view type = media_type.substr(0, slash);
    while (!accept.empty()) {
        const auto comma = accept.find(',');
        std::string_view range = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);

        const auto semicolon = range.find(';');
        std::string_view params = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
        // A media type with no '/' makes type the whole string.
        range = trim(range.substr(0, semicolon));
        const bool matches = iequals(range, media_type) || iequals(range, "*/*") ||
                             (range.size() == type.size() + 2 && iequals(range.substr(0, type.size()), type) &&
                              range.substr(type.size()) == "/*");
        if (!matches) continue;
        // A quality of zero says "not acceptable".
        bool refused = false;
        while (!params.empty()) {
            const auto next = params.find(';');
            const std::string_view param = trim(params.substr(0, next));
            params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
            if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=') {
                const std::string_view q = trim(param.substr(2));
                // The last q parameter wins, and only the characters '0' and '.' count as zero:
                // "0" and "0.000" refuse, while "0.001" accepts.
                refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
            }
        }
        if (!refused) return true;
    }
    return false;
}

bool is_json_content_type(std::string_view content_type) {
    // "Application/JSON; charset=utf-8" is accepted; parameters are cut at the first ';' and
    // blanks are trimmed.
    return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

bool supported_protocol_version(std::string_view version) {
    for (auto v : texts::http::protocol_versions)
        if (v == version) return true;
    return false;
}

}  // namespace tarnwick::http
