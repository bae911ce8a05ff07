/*
 * Parses one strict JSON text into an nlohmann::json value with a nesting cap, and returns a
 * discarded value on any failure rather than throwing. A recursive-descent Reader walks the text
 * with a single position. value dispatches on the first byte, and each reader advances pos_ past
 * what it consumed or returns false at the first fault. Containers carry their depth, so nesting
 * past max_json_depth is refused before it recurses further.
 */
#include "support/core/json_depth.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/core/utf8.hpp"

namespace tarnwick {
namespace {

using nlohmann::json;

// Reads one strict JSON document (RFC 8259, an optional UTF-8 byte order mark first) into nlohmann's DOM, as
// nlohmann's own parser reads it, but each string straight into its place, sized once: a string of 100 MB costs
// 100 MB beside the text, where nlohmann's lexer keeps two growing copies of it besides.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips a UTF-8 byte order mark, reads one value, and allows only whitespace after it.
    bool document(json& out) {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (!value(out, 0)) return false;
        skip_space();
        // As nlohmann's reader, which this one stands in for, a NUL byte after the document ends the text.
        return pos_ == text_.size() || text_[pos_] == '\0';
    }

private:
    bool value(json& out, std::size_t depth) {
        skip_space();
        if (pos_ == text_.size()) return false;
        switch (text_[pos_]) {
            // Depth counts open containers, so the outermost object or array is at depth 1.
            case '{': return object(out, depth + 1);
            case '[': return array(out, depth + 1);
            case '"': {
                std::string s;
                if (!string(s)) return false;
                out = std::move(s);
                return true;
            }
            case 't': return word("true", out, true);
            case 'f': return word("false", out, false);
            case 'n': return word("null", out, nullptr);
            default: return number(out);
        }
    }

    bool object(json& out, std::size_t depth) {
        // The check comes before any reading, so text nested one level past the limit fails
        // without descending.
        if (depth > max_json_depth) return false;
        ++pos_;
        out = json::object();
        skip_space();
        if (next_is('}')) return true;
        for (;;) {
            skip_space();
            std::string key;
            // Keys must be strings; a trailing comma, as in {"a":1,}, fails here at '}'.
            if (pos_ == text_.size() || text_[pos_] != '"' || !string(key)) return false;
            skip_space();
            if (!next_is(':')) return false;
            json member;
            // The member keeps the object's depth, and its own containers add one.
            if (!value(member, depth)) return false;
            out[std::move(key)] = std::move(member);  // the later of two equal keys wins
            skip_space();
            if (next_is('}')) return true;
            if (!next_is(',')) return false;
        }
    }

    bool array(json& out, std::size_t depth) {
        if (depth > max_json_depth) return false;
        ++pos_;
        out = json::array();
        skip_space();
        if (next_is(']')) return true;
        for (;;) {
            json element;
            // value skips leading space itself; in [1,] the ']' reaches number and fails.
            if (!value(element, depth)) return false;
            out.push_back(std::move(element));
            skip_space();
            if (next_is(']')) return true;
            if (!next_is(',')) return false;
        }
    }

    template <class Value>
    bool word(std::string_view expected, json& out, Value v) {
        // Compares the exact literal: "True", or "tru" at the end of the text, fails.
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        out = v;
        return true;
    }

    bool number(json& out) {
        const std::size_t start = pos_;
        next_is('-');
        // Follows the RFC grammar: "01" stops after the '0' and then fails at the caller's next
        // check, and "+1" and ".5" fail here.
        if (!next_is('0') && !digits()) return false;
        bool integer = true;
        if (next_is('.')) {
            integer = false;
            if (!digits()) return false;
        }
        if (next_is('e') || next_is('E')) {
            integer = false;
            if (!next_is('+')) next_is('-');
            if (!digits()) return false;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        // Negative integers go to int64 and the others to uint64, so 18446744073709551615 stays
        // exact; an overflow falls through to double.
        if (integer && *first == '-') {
            std::int64_t n = 0;
            if (std::from_chars(first, last, n).ec == std::errc()) {
                out = n;
                return true;
            }
        } else if (integer) {
            std::uint64_t n = 0;
            if (std::from_chars(first, last, n).ec == std::errc()) {
                out = n;
                return true;
            }
        }
        // Floats, and integers too wide for 64 bits, as strtod reads them; only an infinite value is refused.
        double d = 0;
        // When from_chars fails or stops short, strtod reads a NUL-terminated copy; 1e400 then
        // becomes infinity and is refused.
        if (auto r = std::from_chars(first, last, d); r.ec != std::errc() || r.ptr != last) {
            const std::string token(first, last);
            d = std::strtod(token.c_str(), nullptr);
        }
        if (!std::isfinite(d)) return false;
        out = d;
        return true;
    }

    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ != start;
    }

    // At the opening quote; the text is sized from its raw length first, which no escape makes shorter.
    bool string(std::string& out) {
        std::size_t end = ++pos_;
        while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
        // The string has no closing quote, or the text ends on a backslash.
        if (end >= text_.size()) return false;
        out.reserve(end - pos_);
        while (pos_ < end) {
            const std::size_t run = pos_;
            while (pos_ < end && plain(text_[pos_])) ++pos_;
            out.append(text_.data() + run, pos_ - run);
            if (pos_ == end) break;
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '\\') {
                if (!escape(out)) return false;
            } else {
                // A well-formed sequence cannot run past the closing quote, which is no continuation byte.
                const std::size_t length = c < 0x20 ? 0 : utf8_sequence_length(text_, pos_);
                if (length == 0) return false;
                out.append(text_.data() + pos_, length);
                pos_ += length;
            }
        }
        ++pos_;
        return true;
    }

    static bool plain(char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '\\';
    }

    bool escape(std::string& out) {
        ++pos_;
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_++];
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
            case 'u': break;
            default: return false;
        }
        auto code = hex4();
        if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            const auto second = hex4();
            if (!second || *second < 0xDC00 || *second > 0xDFFF) return false;
            code = 0x10000 + ((*code - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(*code));
        return true;
    }

    std::optional<std::uint32_t> hex4() {
        if (pos_ + 4 > text_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    bool next_is(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

json parse_json_bounded(std::string_view text) {
    json root;
    // The discarded value is the same marker nlohmann's own parser returns when exceptions are
    // off, and a caller can test it with is_discarded().
    if (!Reader(text).document(root)) return json(json::value_t::discarded);
    return root;
}

}  // namespace tarnwick
