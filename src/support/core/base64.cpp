/*
 * Decodes strict base64: the standard alphabet, padding only where an encoder puts it, and no set
 * bits left over in the last symbol. The quads before the last are decoded in one loop. The final
 * quad, or the partial group left when the length is not a multiple of four, is gathered into
 * morsels, and its padding is counted and checked on its own. The first fault stops decoding and
 * is reported with the offending byte's numeric value and its offset.
 */
#include "support/core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick {
namespace {

// Marks table slots for bytes outside the alphabet; no index reaches 0xff, since the alphabet has
// only 64 symbols.
constexpr std::uint8_t invalid = 0xff;
constexpr char pad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each alphabet character maps to its index 0 to 63; '=' stays invalid and is handled apart.
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto table = make_table();

std::uint8_t value_of(char c) { return table[static_cast<unsigned char>(c)]; }
unsigned byte_of(char c) { return static_cast<unsigned char>(c); }

Base64Decode bad_symbol(std::size_t offset, char c) {
    return {std::nullopt, fmt::format("Invalid symbol {}, offset {}.", byte_of(c), offset)};
}

}  // namespace

Base64Decode decode_base64(std::string_view text) {
    const std::size_t rem = text.size() % 4;
    // a lone trailing symbol that is no symbol at all (a line end, say) is named as such
    if (rem == 1 && text.back() != pad && value_of(text.back()) == invalid) return bad_symbol(text.size() - 1, text.back());

    // the last quad, even a whole one, may hold padding and is read on its own
    std::size_t body = text.size() - rem;
    // Length 8 gives a body of 4, so the second quad goes to the tail loop; length 6 (rem 2) also
    // gives 4, leaving two symbols for the tail.
    if (rem == 0) body = body >= 4 ? body - 4 : 0;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t quad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint8_t v = value_of(text[i + k]);
            if (v == invalid) return bad_symbol(i + k, text[i + k]);
            // Four 6-bit values fill 24 bits: "TWFu" gives 19, 22, 5, 46, which split into the
            // bytes 'M', 'a', 'n'.
            quad = quad << 6 | v;
        }
        out += static_cast<char>(quad >> 16);
        out += static_cast<char>(quad >> 8 & 0xff);
        out += static_cast<char>(quad & 0xff);
    }

    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0, padding = 0, first_padding = 0;
    char last_symbol = 0;
    for (std::size_t k = 0; body + k < text.size(); ++k) {
        const char c = text[body + k];
        if (c == pad) {
            // Padding in the first two places of the tail is refused, because a group needs at
            // least two symbols to carry one byte.
            if (k < 2) return bad_symbol(body + k, c);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding is reported at the first '=', not at itself.
        if (padding > 0) return bad_symbol(body + first_padding, pad);
        const std::uint8_t v = value_of(c);
        if (v == invalid) return bad_symbol(body + k, c);
        last_symbol = c;
        morsels[count++] = v;
    }
    // Fewer than two symbols cannot make a byte; empty input skips this and decodes to an empty
    // string.
    if (!text.empty() && count < 2) return {std::nullopt, fmt::format("Invalid input length: {}", body + count)};
    // Symbols plus padding must fill a whole quad, so "QQ" without "==" fails here.
    if ((padding + count) % 4 != 0) return {std::nullopt, "Invalid padding"};

    // Two symbols give 1 byte, three give 2, and four give 3.
    const std::size_t tail_bytes = count * 6 / 8;
    const std::uint32_t bits = std::uint32_t{morsels[0]} << 26 | std::uint32_t{morsels[1]} << 20 |
                               std::uint32_t{morsels[2]} << 14 | std::uint32_t{morsels[3]} << 8;
    // The mask covers the bits past the decoded bytes. With two symbols, 12 bits hold one byte,
    // the mask is the low 24 bits, and so the second symbol's low 4 bits must be zero.
    const std::uint32_t unused = tail_bytes == 0 ? ~std::uint32_t{0} : ~std::uint32_t{0} >> (tail_bytes * 8);
    if (count > 0 && (bits & unused) != 0)
        return {std::nullopt, fmt::format("Invalid last symbol {}, offset {}.", byte_of(last_symbol), body + count - 1)};
    // Bytes are taken from the top of the word: shifts of 24, then 16, then 8.
    for (std::size_t b = 0; b < tail_bytes; ++b) out += static_cast<char>(bits >> (24 - 8 * b) & 0xff);
    return {std::move(out), {}};
}

}  // namespace tarnwick
