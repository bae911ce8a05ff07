// The bearer-token check that every request meets first.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::http {

// True when every byte is a tab or lies in 0x20-0x7E (a header value we accept as text).
bool visible_header_value(std::string_view value);

// The value of the first Authorization field of a raw request header, as sent: leading blanks
// skipped, trailing ones kept (nullopt when there is none).
std::optional<std::string_view> first_authorization(std::string_view raw_header);

// What the first Authorization header held: the token, nothing, another scheme, or another token.
enum class BearerVerdict { match, missing, not_bearer, other_token };

// The expected token, kept only as its SHA-256 digest so the request's bytes never meet the token's.
class BearerToken {
public:
    explicit BearerToken(std::string_view token);

    // `value` is the first Authorization header, or nullopt when missing. Matches only visible text that is
    // "Bearer " (exact bytes) followed by the token, compared as digests in constant time.
    BearerVerdict check(std::optional<std::string_view> value) const;
    bool matches(std::optional<std::string_view> value) const { return check(value) == BearerVerdict::match; }

private:
    std::optional<std::array<unsigned char, 32>> digest_;  // nothing when it could not be made
};

}  // namespace tarnwick::http
