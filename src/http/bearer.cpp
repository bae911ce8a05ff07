/*
 * Checks a request's bearer token against the configured one by comparing SHA-256 digests, never
 * the raw bytes. The constructor hashes the expected token once. check hashes whatever follows the
 * "Bearer " prefix and compares the two digests with CRYPTO_memcmp. first_authorization extracts
 * the header value to pass to check from the raw request text. visible_header_value turns away
 * control and non-ASCII bytes before any hashing.
 */
#include "http/bearer.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarnwick::http {
namespace {

// Case and spacing are exact: "bearer x" is not_bearer, and with "Bearer  x" (two blanks) the
// hashed token is " x".
constexpr std::string_view scheme = "Bearer ";

// Nothing when hashing fails: no digest then matches another, not even one that failed alike.
std::optional<std::array<unsigned char, 32>> sha256(std::string_view bytes) {
    // Looked up once: every request's token is hashed, and a lookup per hash costs more than the hash.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, 32> out{};
    // If the fetch failed, algorithm stays null for the life of the process, so every check then
    // ends as other_token.
    if (algorithm == nullptr || EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, algorithm, nullptr) != 1)
        return std::nullopt;
    return out;
}

}  // namespace

bool visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::string_view> first_authorization(std::string_view raw_header) {
    static constexpr std::string_view name = "authorization";
    // A header text with no newline yields nullopt.
    std::size_t start = raw_header.find('\n');  // the request line carries no field
    while (start != std::string_view::npos && start + 1 < raw_header.size()) {
        const std::size_t line_start = start + 1;
        const std::size_t line_end = raw_header.find('\n', line_start);
        std::string_view line = raw_header.substr(line_start, line_end == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : line_end - line_start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The colon must follow the name directly, so "Authorization :" is not matched; the name
        // is compared case-insensitively, in ASCII only.
        if (line.size() > name.size() && line[name.size()] == ':') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                const char ch = line[i];
                same = (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch) == name[i];
            }
            if (same) {
                std::string_view value = line.substr(name.size() + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                return value;
            }
        }
        // When the last line has no newline, line_end is npos and the loop ends.
        start = line_end;
    }
    return std::nullopt;
}

BearerToken::BearerToken(std::string_view token) : digest_(sha256(token)) {}

BearerVerdict BearerToken::check(std::optional<std::string_view> value) const {
    if (!value) return BearerVerdict::missing;
    if (!value->starts_with(scheme)) return BearerVerdict::not_bearer;
    // A presented value holding, for example, byte 0x7F is other_token even if the rest would
    // match.
    if (!visible_header_value(*value)) return BearerVerdict::other_token;
    const auto presented = sha256(value->substr(scheme.size()));
    // Both digests must exist; a failed hash on either side counts as no match.
    const bool same = presented && digest_ && CRYPTO_memcmp(presented->data(), digest_->data(), digest_->size()) == 0;
    return same ? BearerVerdict::match : BearerVerdict::other_token;
}

}  // namespace tarnwick::http
