// UTF-8 well-formedness (no overlong forms, no surrogates, nothing above U+10FFFF), decoding and repair.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Length of the well-formed sequence starting at text[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept;

bool well_formed_utf8(std::string_view bytes) noexcept;

// Well-formedness of bytes that arrive in pieces; a sequence may be split between pieces.
class Utf8Check {
public:
    void feed(std::string_view piece) noexcept;
    // Of everything fed so far, taken as one text.
    bool well_formed() const noexcept { return ok_ && carried_ == 0; }
    // True once the bytes fed cannot begin a well-formed text, whatever follows; told once the sequence at fault has
    // had all its bytes.
    bool broken() const noexcept { return !ok_; }

private:
    static std::size_t sequence_length(char lead) noexcept;
    char carry_[4] = {};
    std::size_t carried_ = 0;
    bool ok_ = true;
};

// Where strict decoding stops: `valid_up_to` is the length of the well-formed prefix; `error_length` is the
// length of the ill-formed sequence there, 0 when the text ends inside a sequence. nullopt for well-formed text.
struct Utf8Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) noexcept;

// Bytes as UTF-8 text: each maximal ill-formed subpart becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The code point at text[i] of well-formed text; advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

void append_utf8(std::string& out, char32_t code_point);

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Well-formed `text` without White_Space at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace tarnwick
