// JSON text of a value, byte for byte what nlohmann's dump writes, but strings are escaped in runs instead
// of through its per-byte decoder: a tool's text is the bulk of every answer, written twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

// Compact, as dump(-1) with the replacing error handler.
void append_json(std::string& out, const nlohmann::json& value);
void append_json(std::string& out, const nlohmann::ordered_json& value);
// A JSON string; bytes that are not well-formed UTF-8 become U+FFFD as nlohmann replaces them.
void append_json_string(std::string& out, std::string_view text);

// The byte that a JSON escape stands for after its backslash (a quote, backslash or slash, b, f, n, r or t); 0 for
// any other letter, \u included.
char json_unescaped(char letter) noexcept;

// Bytes inside the quotes of the JSON string of well-formed UTF-8 text; pieces of a text add up.
std::size_t json_string_content_size(std::string_view text) noexcept;
// `text` becomes head + its JSON string (as append_json_string writes it) + tail. Well-formed text of at
// least wrap_in_place_from bytes is escaped from the back without a second buffer when its capacity holds
// the result; a shorter one is written into a new buffer in one pass.
void wrap_json_string(std::string& text, std::string_view head, std::string_view tail);
inline constexpr std::size_t wrap_in_place_from = std::size_t{1} << 20;

// Pretty, as dump(2): throws nlohmann's own type_error for a string that is not well-formed UTF-8.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

namespace detail {

// n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two words that may overlap: both are read before either
// is written, so the two places may overlap too.
template <class Word>
[[gnu::always_inline]] inline void move_two_words(char* to, const char* from, std::size_t n) noexcept {
    Word first, last;
    std::memcpy(&first, from, sizeof(Word));
    std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
    std::memcpy(to, &first, sizeof(Word));
    std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
}

// Copies n bytes to a place that may overlap them; the short runs of JSON text go without a call.
[[gnu::always_inline]] inline void move_bytes(char* to, const char* from, std::size_t n) noexcept {
    if (n > 16) {
        std::memmove(to, from, n);
    } else if (n >= 8) {
        move_two_words<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        move_two_words<std::uint32_t>(to, from, n);
    } else if (n > 0) {
        const char first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

// Appends to a string through a buffer of its own, so that the many short pieces of JSON text cost a few
// stores each and the string grows by whole chunks. What finish() has not flushed is not in the string.
class JsonBuffer {
public:
    static constexpr std::size_t most_room = 1024;

    explicit JsonBuffer(std::string& out) noexcept : out_(out) {}
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;

    // At least n (up to most_room) bytes to write at the cursor; done() moves the cursor past what was written.
    char* room(std::size_t n) {
        if (most_room - used_ < n) flush();
        return buffer_ + used_;
    }
    void done(const char* end) noexcept { used_ = static_cast<std::size_t>(end - buffer_); }
    // Room from a cursor that room() gave, without moving it.
    std::size_t room_after(const char* cursor) const noexcept {
        return static_cast<std::size_t>(buffer_ + most_room - cursor);
    }

    void put(char c) {
        *room(1) = c;
        ++used_;
    }
    void put(std::string_view text) {
        if (text.size() <= 16) {
            move_bytes(room(16), text.data(), text.size());
            used_ += text.size();
            return;
        }
        if (text.size() > most_room - used_) {
            flush();
            if (text.size() > most_room / 2) {
                out_.append(text);
                return;
            }
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    std::size_t size() const noexcept { return out_.size() + used_; }
    // Drops what was written after the first `size` bytes.
    void cut(std::size_t size) {
        flush();
        out_.resize(size);
    }
    void finish() { flush(); }

private:
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

    std::string& out_;
    std::size_t used_ = 0;
    char buffer_[most_room];
};

}  // namespace detail

// pretty_json's text written value by value, for a value that is never built: pretty_json itself writes
// through it. Each value goes where the open object's key (or the open array) leaves room for one.
class PrettyJsonWriter {
public:
    explicit PrettyJsonWriter(std::string& out) noexcept : out_(out) {}

    void null_value();
    void boolean(bool value);
    void number(std::int64_t value);
    void number(std::uint64_t value);
    void number(double value);
    // False, leaving the text unfinished, for text that is not well-formed UTF-8 (nlohmann refuses it).
    [[nodiscard]] bool string(std::string_view text);
    // What nlohmann writes for a value that has a form of its own ("<discarded>").
    void scalar_text(std::string_view text);
    void begin_object();
    [[nodiscard]] bool key(std::string_view name);  // as string()
    void end_object();
    void begin_array();
    void end_array();
    // Puts what was written into the string.
    void finish() { out_.finish(); }

private:
    void before_value();
    void line_start(char lead, std::size_t width);
    void end(char close);

    detail::JsonBuffer out_;
    // Per open container, innermost last: whether it is an object, and whether it has a member yet.
    std::vector<std::pair<bool, bool>> open_;
};

}  // namespace tarnwick
