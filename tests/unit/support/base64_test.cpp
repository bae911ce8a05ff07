#include "support/core/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace tarnwick {
namespace {

// The encoder's own output, padding included, as the decoder must take it back.
std::string encode(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[v >> (18 - 6 * k) & 0x3f] : '=';
    }
    return out;
}

TEST(Base64, EveryLengthAndEveryByteRoundTrips) {
    std::mt19937 random(12);
    for (std::size_t length = 0; length <= 70; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
        const Base64Decode decoded = decode_base64(encode(bytes));
        ASSERT_TRUE(decoded.bytes) << length << ": " << decoded.fault;
        EXPECT_EQ(*decoded.bytes, bytes) << length;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(decode_base64(encode(all)).bytes, all);
}

// Dropping padding or a symbol from any valid text is refused, never read as other bytes.
TEST(Base64, ShortenedTextIsRefused) {
    for (const std::string bytes : {"a", "ab", "abc", "abcd", "abcde"}) {
        const std::string cut = encode(bytes).substr(0, encode(bytes).size() - 1);
        EXPECT_FALSE(decode_base64(cut).bytes) << cut;
    }
}

}  // namespace
}  // namespace tarnwick
