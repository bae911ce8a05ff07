/*
 * Verifies downloaded bytes against the SHA-256 checksum file published beside them.
 * verify_checksum fetches that file, requires a 2xx status, decodes and parses a digest from it,
 * and then hands off to compare_digests to hash and compare. Every URL placed in a message passes
 * through url::redacted first. Each failure throws Error, so verify_checksum returns normally only
 * when the digests match.
 */
#include "version/checksum.hpp"

#include <openssl/evp.h>

#include "support/core/error.hpp"
#include "support/core/texts/version.hpp"
#include "support/log/log.hpp"
#include "support/net/http_client.hpp"
#include "support/url/url.hpp"
#include "version/registry.hpp"
#include "version/unicode.hpp"

namespace tarnwick::version::update {

namespace txt = texts::version;

// Length is checked first. Letters are lowercased in place before each is validated, so an
// uppercase digest is accepted and returned in lowercase.
std::optional<std::string> first_hex_64(std::string_view text) {
    std::string token(unicode::first_token(text));
    if (token.size() != 64) return std::nullopt;
    for (char& ch : token) {
        if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
    }
    return token;
}

std::optional<std::string> parse_sha256_sidecar(std::string_view text) {
    // The last '=' serves the "TAG (name) = digest" layout, so an '=' inside a file name does no
    // harm. If what follows is not a digest, the line scan below is tried instead.
    if (const auto eq = text.rfind('='); eq != std::string_view::npos) {
        if (auto digest = first_hex_64(unicode::trim(text.substr(eq + 1)))) return digest;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // On the final line with no '\n', the slice runs to the end of the text.
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Drops the CR of a CRLF line ending.
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The first line whose first token is 64 hexadecimal digits wins; for "digest  name" that
        // token is the digest.
        if (auto digest = first_hex_64(unicode::trim(line))) return digest;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success and sets length to the digest size, which is 32 bytes for
    // SHA-256.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 digest could not be computed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xAB becomes "ab".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

void compare_digests(const std::string& sidecar_url, const std::string& expected, std::string_view bytes) {
    const std::string actual = sha256_hex(bytes);
    // Both sides are lowercase hexadecimal, expected from first_hex_64 and actual from sha256_hex,
    // so a plain comparison is enough.
    if (actual == expected) {
        log::debug(txt::log_target, std::string(txt::checksum_verified) + actual);
        return;
    }
    std::string message(txt::mismatch);
    message.append(expected).append(txt::mismatch_from).append(url::redacted(sidecar_url)).append(txt::mismatch_got);
    message.append(actual);
    message.append(txt::mismatch_close);
    throw Error(std::move(message));
}

void verify_checksum(const std::string& download_url, std::string_view bytes) {
    const std::string sidecar_url = download_url + std::string(txt::sidecar_suffix);
    // The redacted URL is computed once and reused in every message below.
    const std::string shown = url::redacted(sidecar_url);
    const net::Response response =
        fetch("GET", sidecar_url, std::string(txt::sidecar_unreachable) + shown + std::string(txt::refuse_unverified),
              std::string(txt::read_body_failed) + shown);
    // Any status outside 200–299 is refused and reported with its code and reason.
    if (response.status < 200 || response.status > 299) {
        std::string message(txt::sidecar_missing);
        message.append(shown).append(txt::sidecar_http).append(status_text(response.status)).append(")");
        message.append(txt::refuse_unverified);
        throw Error(std::move(message));
    }
    const std::string text = unicode::decode_body(response.body);
    const auto expected = parse_sha256_sidecar(text);
    if (!expected) {
        std::string message(txt::sidecar_at);
        // The message carries the trimmed body, so the log shows what the file held instead of a
        // digest.
        message.append(shown).append(txt::sidecar_no_digest).append(unicode::trim(text));
        throw Error(std::move(message));
    }
    compare_digests(sidecar_url, *expected, bytes);
}

}  // namespace tarnwick::version::update
