/*
 * Url keeps one serialized string plus offsets into it, and each accessor slices that string, so
 * every returned string_view stays valid only as long as the Url it came from. try_parse and join
 * both go through parse, which fills those offsets. Scheme classification and default ports feed
 * port_or_known_default, which same_origin relies on, and without_credentials rebuilds the text
 * from the same offsets.
 */
#include "support/url/url.hpp"

#include <algorithm>

#include "support/core/error.hpp"
#include "support/url/detail.hpp"

namespace tarnwick::url {

namespace detail {

// The comparison is exact and case-sensitive, so "HTTP" would classify as other.
SchemeKind classify_scheme(std::string_view scheme) noexcept {
    if (scheme == "http") return SchemeKind::http;
    if (scheme == "https") return SchemeKind::https;
    if (scheme == "ws") return SchemeKind::ws;
    if (scheme == "wss") return SchemeKind::wss;
    if (scheme == "ftp") return SchemeKind::ftp;
    if (scheme == "file") return SchemeKind::file;
    return SchemeKind::other;
}

// A result of 0 means the scheme has no known default; port_or_known_default treats it as absent.
// file and other both get 0.
std::uint16_t default_port(SchemeKind kind) noexcept {
    switch (kind) {
        case SchemeKind::http: case SchemeKind::ws: return 80;
        case SchemeKind::https: case SchemeKind::wss: return 443;
        case SchemeKind::ftp: return 21;
        default: return 0;
    }
}

}  // namespace detail

// Only Error becomes nullopt; the message is dropped.
std::optional<Url> Url::try_parse(std::string_view input, const Url* base) noexcept {
    try {
        return parse(input, base);
    } catch (const Error&) {
        return std::nullopt;  // the caller asked for a yes or no, not the reason
    }
}

Url Url::join(std::string_view reference, std::source_location where) const { return parse(reference, this, where); }

std::string_view Url::scheme() const noexcept { return std::string_view(serialization_).substr(0, scheme_end_); }

std::string_view Url::username() const noexcept {
    if (!has_host_) return {};
    return std::string_view(serialization_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const noexcept {
    if (!has_host_ || username_end_ >= host_start_ || serialization_[username_end_] != ':') return {};
    return std::string_view(serialization_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

bool Url::has_host() const noexcept { return has_host_; }

std::string_view Url::host() const noexcept {
    return std::string_view(serialization_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const noexcept { return port_; }

// port_ holds only a non-default port, so an absent port falls back to the scheme's default, for
// example 443 for https.
std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
    if (port_) return port_;
    if (auto port = detail::default_port(detail::classify_scheme(scheme())); port != 0) return port;
    return std::nullopt;
}

std::string_view Url::path() const noexcept {
    // The path ends at the query if there is one, else at the fragment, else at the end of the
    // text.
    std::size_t end = query_start_ ? *query_start_ : fragment_start_ ? *fragment_start_ : serialization_.size();
    return std::string_view(serialization_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query() const noexcept {
    if (!query_start_) return std::nullopt;
    std::size_t end = fragment_start_ ? *fragment_start_ : serialization_.size();
    // The + 1 skips the '?' itself.
    return std::string_view(serialization_).substr(*query_start_ + 1, end - *query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const noexcept {
    if (!fragment_start_) return std::nullopt;
    return std::string_view(serialization_).substr(*fragment_start_ + 1);
}

bool Url::is_special() const noexcept { return detail::is_special(detail::classify_scheme(scheme())); }

bool Url::has_opaque_path() const noexcept { return opaque_path_; }

bool Url::same_origin(const Url& other) const noexcept {
    auto kind = detail::classify_scheme(scheme());
    if (!detail::is_special(kind) || kind == detail::SchemeKind::file) return false;
    return scheme() == other.scheme() && host() == other.host() &&
           port_or_known_default() == other.port_or_known_default();
}

std::string Url::without_credentials() const {
    if (!has_host_ || host_start_ == scheme_end_ + 3) return serialization_;
    std::string out(std::string_view(serialization_).substr(0, scheme_end_ + 3));
    out.append(std::string_view(serialization_).substr(host_start_));
    return out;
}

}  // namespace tarnwick::url
