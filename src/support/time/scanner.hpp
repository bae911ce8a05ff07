// A cursor over date text shared by the parsers of this folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::time {

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return pos_ == text_.size(); }
    std::size_t position() const noexcept { return pos_; }
    bool peek_digit() const noexcept { return !at_end() && is_digit(text_[pos_]); }

    bool accept(char expected, bool any_case = false) noexcept {
        if (at_end()) return false;
        const char c = text_[pos_];
        if (c != expected && !(any_case && lower(c) == lower(expected))) return false;
        ++pos_;
        return true;
    }

    // Between `fewest` and `most` ASCII digits; leaves the cursor in place when there are too few.
    std::optional<std::uint64_t> digits(std::size_t fewest, std::size_t most) noexcept {
        std::size_t end = pos_;
        std::uint64_t value = 0;
        while (end < text_.size() && end - pos_ < most && is_digit(text_[end]))
            value = value * 10 + static_cast<std::uint64_t>(text_[end++] - '0');
        if (end - pos_ < fewest) return std::nullopt;
        pos_ = end;
        return value;
    }

    // The run of ASCII letters at the cursor.
    std::string_view letters() noexcept {
        const std::size_t start = pos_;
        while (!at_end() && lower(text_[pos_]) >= 'a' && lower(text_[pos_]) <= 'z') ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Folding white space: blanks and tabs, with line breaks allowed only before more of them.
    bool skip_folding_space() noexcept {
        const std::size_t start = pos_;
        while (!at_end()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t') {
                ++pos_;
            } else if (c == '\r' && pos_ + 2 < text_.size() && text_[pos_ + 1] == '\n' &&
                       (text_[pos_ + 2] == ' ' || text_[pos_ + 2] == '\t')) {
                pos_ += 3;
            } else {
                break;
            }
        }
        return pos_ != start;
    }

    static constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
    static constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// ASCII case-insensitive equality.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Scanner::lower(a[i]) != Scanner::lower(b[i])) return false;
    return true;
}

}  // namespace tarnwick::time
