// A URL record of the WHATWG URL Standard: the basic URL parser, the serializer and relative
// resolution. Failures throw tarnwick::Error with the parser's message (support/core/texts/url.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tarnwick::url {

class Url {
public:
    // Basic URL parser with an optional base. Throws Error (code -32603) carrying the parser text,
    // recorded at the caller's position.
    static Url parse(std::string_view input, const Url* base = nullptr,
                     std::source_location where = std::source_location::current());
    static std::optional<Url> try_parse(std::string_view input, const Url* base = nullptr) noexcept;

    // Resolves a relative reference against this URL (parse with this as base).
    Url join(std::string_view reference, std::source_location where = std::source_location::current()) const;

    // The serialized URL (the normalised text).
    const std::string& href() const noexcept { return serialization_; }
    std::string_view scheme() const noexcept;           // without ":"
    std::string_view username() const noexcept;         // percent-encoded as serialized
    std::string_view password() const noexcept;
    bool has_host() const noexcept;
    std::string_view host() const noexcept;             // serialized host ("[::1]" for IPv6), empty when none
    std::optional<std::uint16_t> port() const noexcept; // only a port that differs from the scheme's default
    std::optional<std::uint16_t> port_or_known_default() const noexcept;
    std::string_view path() const noexcept;             // serialized path ("/a/b", or opaque path)
    std::optional<std::string_view> query() const noexcept;     // without "?"
    std::optional<std::string_view> fragment() const noexcept;  // without "#"
    bool is_special() const noexcept;
    bool has_opaque_path() const noexcept;

    // Origin as (scheme, host, port_or_known_default); opaque origins never compare equal.
    bool same_origin(const Url& other) const noexcept;

    // The same URL with user name and password removed (for logs and error texts).
    std::string without_credentials() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.serialization_ == b.serialization_; }

private:
    Url() = default;
    friend class Parser;
    std::string serialization_;
    // Offsets into serialization_ of each component (implementation detail of the parser).
    std::uint32_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0, path_start_ = 0;
    std::optional<std::uint32_t> query_start_, fragment_start_;
    std::optional<std::uint16_t> port_;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

// A URL's text as error texts show it: user name and password removed, also from text that does not parse or has
// no host (whatever stands before an "@" in what would be its authority). Quotes around the whole text stay around it.
std::string without_credentials(std::string_view text);

// A URL's text as standard error shows it, at every level: without_credentials, then each query part's value
// replaced by "REDACTED" with its name kept, a query part without "=" and the fragment replaced whole, so that
// neither a credential nor a signed link reaches a log. Text that does not parse is cut alike, and quotes around the
// whole text stay around it (the closing one is no part of a query or a fragment).
std::string redacted(std::string_view text);

// A library's message as standard error shows it: each word in it that holds "://" or "@" (a URL it quotes, such
// as the proxy setting) redacted.
std::string redacted_within(std::string_view text);

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~" (one path segment).
std::string encode_path_segment(std::string_view text);
// application/x-www-form-urlencoded serialization of one name or value (space as "+").
std::string form_urlencode(std::string_view text);

}  // namespace tarnwick::url
