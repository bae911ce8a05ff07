#include "http/bearer.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace tarnwick::http {
namespace {

constexpr std::string_view scheme = "Bearer ";

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

}  // namespace

bool visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

BearerToken::BearerToken(std::string_view token) : digest_(sha256(token)) {}

bool BearerToken::matches(std::optional<std::string_view> value) const {
    if (!value || !visible_header_value(*value) || !value->starts_with(scheme)) return false;
    const auto presented = sha256(value->substr(scheme.size()));
    return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

}  // namespace tarnwick::http
