/*
 * Finds the proxy a request to a URL would go through, from environment variables read through an
 * EnvLookup. proxy_for first tests the target host against the no_proxy patterns: address patterns
 * with a bit count for an address host, name suffixes for a host name. Only when none matches does
 * it take the first set variable among the scheme's own, its upper-case form and the all_proxy
 * pair. shown_proxy turns a value into what log lines print.
 */
#include "support/net/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "support/net/transfer.hpp"

namespace tarnwick::net {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// An address pattern ("10.0.0.0/8", "::1") against an address of its family, on as many leading bits as it names.
bool address_matches(int family, const std::array<unsigned char, 16>& address, std::string_view pattern) {
    const std::size_t size = family == AF_INET ? 32 : 128;
    const auto slash = pattern.find('/');
    std::size_t bits = 0;
    // The loop stops once bits passes the family's size, so a long digit run cannot overflow and
    // ends in false below.
    if (slash != std::string_view::npos)  // leading digits, as atoi reads them; none, or 0, is the whole address
        for (std::size_t i = slash + 1; i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && bits <= size; ++i)
            bits = bits * 10 + static_cast<std::size_t>(pattern[i] - '0');
    if (bits == 0) bits = size;
    if (bits > size) return false;
    std::array<unsigned char, 16> wanted{};
    // With no slash, substr takes the whole pattern; a pattern of the other family fails to parse
    // and so never matches.
    if (::inet_pton(family, std::string(pattern.substr(0, slash)).c_str(), wanted.data()) != 1) return false;
    for (std::size_t i = 0; i < bits; ++i) {
        // Bit i lies in byte i/8, counted from its highest bit: i = 9 tests byte 1 with mask 0x40.
        const unsigned mask = 0x80u >> (i % 8);
        if ((address[i / 8] & mask) != (wanted[i / 8] & mask)) return false;
    }
    return true;
}

// A host name pattern matches the name itself and every name below it; a dot before or after it changes nothing.
bool name_matches(std::string_view host, std::string_view pattern) {
    if (pattern.ends_with('.')) pattern.remove_suffix(1);
    if (pattern.starts_with('.')) pattern.remove_prefix(1);
    if (pattern.size() == host.size()) return detail::same_name(pattern, host);
    // Example: host "a.forge.test" against ".forge.test" compares "forge.test" after the dot at
    // index 1, so it matches, while "aforge.test" does not.
    return pattern.size() < host.size() && host[host.size() - pattern.size() - 1] == '.' &&
           detail::same_name(host.substr(host.size() - pattern.size()), pattern);
}

// Patterns separated by commas or blanks; an address host is matched by address patterns only.
bool no_proxy_matches(std::string_view host, std::string_view patterns) {
    // Only a list that is exactly "*" matches everything; a "*" beside other patterns is matched
    // as a host name.
    if (patterns == "*") return true;
    int family = 0;
    std::array<unsigned char, 16> address{};
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        // Bracket contents that do not parse leave family 0, and the unbracketed text is then
        // matched against name patterns.
        if (::inet_pton(AF_INET6, std::string(host).c_str(), address.data()) == 1) family = AF_INET6;
    } else if (::inet_pton(AF_INET, std::string(host).c_str(), address.data()) == 1) {
        family = AF_INET;
    } else if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    std::size_t at = 0;
    while (at < patterns.size()) {
        while (at < patterns.size() && (is_blank(patterns[at]) || patterns[at] == ',')) ++at;
        const std::size_t start = at;
        while (at < patterns.size() && !is_blank(patterns[at]) && patterns[at] != ',') ++at;
        const std::string_view pattern = patterns.substr(start, at - start);
        // Only trailing separators leave an empty pattern; `at` has already reached the end, so
        // the loop ends.
        if (pattern.empty()) continue;
        if (family != 0 ? address_matches(family, address, pattern) : name_matches(host, pattern)) return true;
    }
    return false;
}

std::optional<std::string> from_process(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<ProxySetting> proxy_for(const url::Url& target, const EnvLookup& env) {
    const auto first_set = [&](const std::vector<std::string>& names) -> std::optional<ProxySetting> {
        for (const auto& name : names)
            if (auto value = env(name)) return ProxySetting{name, std::move(*value)};
        return std::nullopt;
    };
    if (const auto direct = first_set({"no_proxy", "NO_PROXY"}); direct && no_proxy_matches(target.host(), direct->value))
        return std::nullopt;
    std::string lower = std::string(target.scheme()) + "_proxy", upper = lower;
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    std::vector<std::string> names{lower};
    // For http only the lower-case name is tried.
    if (lower != "http_proxy") names.push_back(upper);
    names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
    return first_set(names);
}

std::optional<ProxySetting> proxy_for(const url::Url& target) { return proxy_for(target, from_process); }

std::string shown_proxy(std::string_view value) {
    if (value.find("://") != std::string_view::npos) return url::redacted(value);
    return url::redacted("http://" + std::string(value));
}

}  // namespace tarnwick::net
