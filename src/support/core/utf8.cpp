/*
 * Validates, decodes and repairs UTF-8 around one byte scanner, scan(), which measures either a
 * whole well-formed sequence at a position or the maximal ill-formed subpart there.
 * utf8_sequence_length, well_formed_utf8, first_utf8_fault and lossy_utf8 step through text by the
 * lengths scan() returns, so they agree on where a sequence ends. Utf8Check runs well_formed_utf8
 * on pieces that arrive one at a time, keeping in carry_ the bytes of a sequence that a piece
 * ended inside. next_code_point, append_utf8 and trim_white_space convert and trim text that is
 * already well formed.
 */
#include "support/core/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnwick {
namespace {

struct Scan {
    std::size_t length;  // of the sequence, or of the maximal ill-formed subpart
    bool valid;
};

// Expects i < text.size(). The lead byte fixes how many continuation bytes follow and narrows the
// range for the first of them, which rules out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). For example E0 80 gives {1, false} because 80 is below A0, while E1 80 41
// gives {2, false}, the maximal subpart.
Scan scan(std::string_view text, std::size_t i) noexcept {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {1, true};
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) need = 1;
    else if (lead == 0xe0) need = 2, low = 0xa0;
    else if (lead == 0xed) need = 2, high = 0x9f;
    else if (lead >= 0xe1 && lead <= 0xef) need = 2;
    else if (lead == 0xf0) need = 3, low = 0x90;
    else if (lead >= 0xf1 && lead <= 0xf3) need = 3;
    else if (lead == 0xf4) need = 3, high = 0x8f;
    else return {1, false};
    std::size_t got = 0;
    // Also stops at the end of text, so a truncated sequence comes back invalid with the bytes it
    // did have.
    while (got < need && i + 1 + got < text.size()) {
        const auto c = static_cast<unsigned char>(text[i + 1 + got]);
        if (c < low || c > high) break;
        ++got;
        // Only the first continuation byte has a narrowed range; the ones after it may be anything
        // from 80 to BF.
        low = 0x80, high = 0xbf;
    }
    return {1 + got, got == need};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const Scan s = scan(text, i);
    // An ill-formed subpart reports 0, not its length.
    return s.valid ? s.length : 0;
}

bool well_formed_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        // Eight ASCII bytes at a time: most text is mostly ASCII.
        std::uint64_t word;
        // The block test needs eight bytes left; near the end, or when any of the eight has its
        // top bit set, scan() takes one sequence instead.
        if (i + sizeof word <= bytes.size()) {
            // memcpy avoids an unaligned read, and the mask tests the top bit of all eight bytes,
            // which are clear only for ASCII.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const Scan s = scan(bytes, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

void Utf8Check::feed(std::string_view piece) noexcept {
    if (!ok_) return;
    // The sequence the previous piece ended inside is finished before anything in this piece is
    // checked.
    if (carried_ > 0) {
        // Counts the bytes still missing from the length the lead announces; for example, E2
        // carried alone gives 3 - 1 = 2.
        const std::size_t need = sequence_length(carry_[0]) - carried_;
        const std::size_t take = std::min(need, piece.size());
        std::memcpy(carry_ + carried_, piece.data(), take);
        carried_ += take;
        piece.remove_prefix(take);
        // Still incomplete, so it keeps waiting with ok_ unchanged.
        if (take < need) return;
        // The completed sequence gets the full check, which rejects continuation bytes that the
        // lead byte alone could not.
        ok_ = well_formed_utf8(std::string_view(carry_, carried_));
        carried_ = 0;
        if (!ok_) return;
    }
    // A sequence the piece ends inside waits for the rest from the next piece.
    std::size_t held = 0;
    // Looks back at most three bytes for the last lead byte, skipping continuation bytes. For a
    // piece ending E2 82, k=1 finds a continuation and k=2 finds E2, whose length 3 exceeds 2, so
    // held = 2.
    for (std::size_t k = 1; k <= std::min<std::size_t>(3, piece.size()); ++k) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - k]);
        if ((byte & 0xc0) == 0x80) continue;
        if (sequence_length(static_cast<char>(byte)) > k) held = k;
        break;
    }
    ok_ = well_formed_utf8(piece.substr(0, piece.size() - held));
    std::memcpy(carry_, piece.data() + piece.size() - held, held);
    carried_ = held;
}

// Uses the lead byte alone, giving 1 for ASCII and for bytes that cannot lead; the narrower
// second-byte ranges are left to scan().
std::size_t Utf8Check::sequence_length(char lead) noexcept {
    const auto byte = static_cast<unsigned char>(lead);
    if (byte >= 0xc2 && byte <= 0xdf) return 2;
    if (byte >= 0xe0 && byte <= 0xef) return 3;
    if (byte >= 0xf0 && byte <= 0xf4) return 4;
    return 1;
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const Scan s = scan(bytes, i);
        if (s.valid) {
            i += s.length;
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // A sequence cut short only by the end of the bytes reports error_length 0. E2 82 at the
        // end scans as {2, false} reaching the size, so it reports 0; E2 41 reports 1.
        const bool ran_out = lead >= 0xc2 && lead <= 0xf4 && i + s.length == bytes.size();
        return Utf8Fault{i, ran_out ? 0 : s.length};
    }
    return std::nullopt;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Scan s = scan(bytes, i);
        // Each ill-formed subpart, however long, becomes one U+FFFD (EF BF BD) and is skipped by
        // its scan length.
        if (s.valid) out.append(bytes.substr(i, s.length));
        else out += "\xEF\xBF\xBD";
        i += s.length;
    }
    return out;
}

char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto lead = static_cast<unsigned char>(text[i++]);
    // Relies on well-formed text. The lead fixes the count, and the mask 0x3f >> extra keeps 5, 4
    // or 3 payload bits. For C3 A9 this gives 0x03 << 6 | 0x29 = 0xE9.
    const std::size_t extra = lead < 0x80 ? 0 : lead < 0xe0 ? 1 : lead < 0xf0 ? 2 : 3;
    char32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
    // Stops at the end of text, so a truncated sequence cannot read past it.
    for (std::size_t k = 0; k < extra && i < text.size(); ++k, ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    // Chooses the shortest form by value: one byte below 0x80, two below 0x800, three below
    // 0x10000, and four otherwise.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // start is the first byte of the first non-white code point and end the byte just past the
    // last one; empty or all-white text gives an empty view.
    std::size_t start = 0, end = 0, pos = 0;
    bool seen = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        if (!is_white_space(next_code_point(text, pos))) {
            if (!seen) start = at;
            seen = true;
            end = pos;
        }
    }
    return seen ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace tarnwick
