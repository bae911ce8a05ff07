// SHA-256 verification of a downloaded build against the checksum file published beside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::version::update {

// The first White_Space-separated token, lowercased, when it is exactly 64 hexadecimal digits.
std::optional<std::string> first_hex_64(std::string_view text);

// The digest named by a checksum file in either layout: "TAG (name) = digest", or lines of
// "digest  name"; 64 lowercase hexadecimal digits, or none.
std::optional<std::string> parse_sha256_sidecar(std::string_view text);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Fetches download_url + ".sha256" and compares its digest with that of `bytes`. Throws when the
// checksum file cannot be had, names no digest, or names another one: an unverified build is never
// installed.
void verify_checksum(const std::string& download_url, std::string_view bytes);

// The comparison step alone: throws the mismatch error when the digests differ.
void compare_digests(const std::string& sidecar_url, const std::string& expected, std::string_view bytes);

}  // namespace tarnwick::version::update
