/*
 * Reads JSON for the stores strictly and builds a Value tree whose nodes record where they start
 * and end as line and column, so a later check can point at the value it rejects. The Reader
 * descends one value at a time, consuming bytes through advance, which keeps the position. Every
 * fault throws a Fault whose text ends with that position. Integers become unsigned or signed
 * 64-bit values when they fit, and doubles otherwise. unexpected and fail_type word a value of the
 * wrong type, and can leave a string's text out of what is shown.
 */
#include "kel-client/src/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "support/core/error.hpp"
#include "support/core/found.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/json_text.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/core/utf8.hpp"

namespace kel_client::json {
namespace {

namespace txt = tarnwick::texts::credentials;

// Deeper nesting than any store needs; stops a hostile file from exhausting the stack.
constexpr std::size_t max_depth = tarnwick::max_json_depth;

// pos_ is the position of the last byte consumed. Columns count bytes, so a multi-byte character
// moves the column by its length.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Value document() {
        Value v = value(0);
        skip_blanks();
        // Only space, tab, LF and CR may follow the value; "1 2" fails at the 2.
        if (!at_end()) fail_at_next(txt::trailing_characters);
        return v;
    }

private:
    std::string_view text_;
    std::size_t i_ = 0;
    Pos pos_;

    bool at_end() const { return i_ >= text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[i_]); }

    void advance() {
        if (text_[i_] == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ++i_;
    }

    // Faults caused by the next byte are reported at that byte.
    [[noreturn]] void fail_at_next(std::string_view message) {
        advance();
        fail(message, pos_);
    }

    void skip_blanks() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }

    // Depth grows only at brackets and is checked before entering one. The top value is read at
    // depth 0, so max_depth nested containers parse and one more fails at its bracket.
    Value value(std::size_t depth) {
        skip_blanks();
        if (at_end()) fail(txt::eof_value, pos_);
        Value v;
        switch (peek()) {
            case 'n': literal("null"); v.kind = Value::Kind::null; break;
            case 't': literal("true"); v.kind = Value::Kind::boolean; v.boolean = true; break;
            case 'f': literal("false"); v.kind = Value::Kind::boolean; break;
            case '"':
                advance();
                // start is the opening quote and end the closing one.
                v.start = pos_;
                v.kind = Value::Kind::string;
                v.text = string_body();
                v.end = pos_;
                return v;
            case '[':
                if (depth >= max_depth) fail_at_next(txt::recursion_limit);
                return array(depth + 1);
            case '{':
                if (depth >= max_depth) fail_at_next(txt::recursion_limit);
                return object(depth + 1);
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
                fail_at_next(txt::expected_value);
        }
        v.end = pos_;
        return v;
    }

    // The switch has already matched the first byte, and the rest must follow exactly. So "nul" at
    // the end is an end-of-value fault and "nulx" fails at the x. A longer word such as "nullx" is
    // left for the caller to reject.
    void literal(std::string_view word) {
        advance();
        for (char c : word.substr(1)) {
            if (at_end()) fail(txt::eof_value, pos_);
            if (peek() != static_cast<unsigned char>(c)) fail_at_next(txt::expected_ident);
            advance();
        }
    }

    bool digit_next() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    void digits_required() {
        if (at_end()) fail(txt::eof_value, pos_);
        if (!digit_next()) fail_at_next(txt::invalid_number);
        while (digit_next()) advance();
    }

    Value number() {
        const std::size_t begin = i_;
        Value v;
        const bool negative = peek() == '-';
        if (negative) advance();
        v.start = pos_;
        if (at_end()) fail(txt::eof_value, pos_);
        // A leading '0' stands alone: in "012" the number ends after the 0 and the caller meets
        // the 1. A leading '+' never reaches here and fails as an expected value.
        if (peek() == '0') {
            advance();
        } else {
            digits_required();
        }
        bool integral = true;
        if (!at_end() && peek() == '.') {
            integral = false;
            advance();
            digits_required();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            integral = false;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            digits_required();
        }
        // The lexeme includes the '-', so from_chars reads the sign itself. -9223372036854775808
        // fits a signed value, while 18446744073709551616 overflows the unsigned one and is read
        // as a double.
        const std::string_view lexeme = text_.substr(begin, i_ - begin);
        v.end = pos_;
        if (integral) {
            if (negative) {
                std::int64_t n = 0;
                if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n).ec == std::errc{}) {
                    if (n == 0) {
                        v.kind = Value::Kind::unsigned_integer;  // "-0" reads as zero
                    } else {
                        v.kind = Value::Kind::signed_integer;
                        v.signed_value = n;
                    }
                    return v;
                }
            } else {
                std::uint64_t n = 0;
                if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), n).ec == std::errc{}) {
                    v.kind = Value::Kind::unsigned_integer;
                    v.unsigned_value = n;
                    return v;
                }
            }
        }
        // Integers beyond 64 bits are read as floating point, like any other number.
        const std::string copy(lexeme);
        const double d = std::strtod(copy.c_str(), nullptr);
        // "1e400" overflows to infinity and is refused, while an underflow such as "1e-400" stays
        // finite and is kept.
        if (!std::isfinite(d)) fail(txt::number_out_of_range, pos_);
        v.kind = Value::Kind::floating;
        v.floating_value = d;
        return v;
    }

    // Takes exactly four hex digits of either case, giving a code unit up to 0xFFFF.
    unsigned hex_escape() {
        unsigned code = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail(txt::eof_string, pos_);
            const unsigned char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else fail_at_next(txt::invalid_escape);
            advance();
            code = code * 16 + d;
        }
        return code;
    }

    void escape(std::string& out) {
        advance();  // the backslash
        if (at_end()) fail(txt::eof_string, pos_);
        const unsigned char c = peek();
        if (const char plain = tarnwick::json_unescaped(static_cast<char>(c)); plain != 0) {
            out += plain;
        } else if (c == 'u') {
            advance();
            unsigned cp = hex_escape();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail(txt::invalid_unicode, pos_);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (at_end()) fail(txt::eof_string, pos_);
                if (peek() != '\\') fail_at_next(txt::lone_surrogate);
                advance();
                if (at_end()) fail(txt::eof_string, pos_);
                if (peek() != 'u') fail_at_next(txt::unexpected_hex_end);
                advance();
                const unsigned low = hex_escape();
                if (low < 0xDC00 || low > 0xDFFF) fail(txt::lone_surrogate, pos_);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            tarnwick::append_utf8(out, cp);
            return;
        } else {
            fail_at_next(txt::invalid_escape);
        }
        advance();
    }

    void utf8_sequence(std::string& out) {
        // A length of 0 marks a malformed sequence; a well-formed one is copied as it stands.
        const std::size_t n = tarnwick::utf8_sequence_length(text_, i_);
        if (n == 0) fail_at_next(txt::invalid_unicode);
        out.append(text_.substr(i_, n));
        for (std::size_t k = 0; k < n; ++k) advance();
    }

    std::string string_body() {
        std::string out;
        for (;;) {
            if (at_end()) fail(txt::eof_string, pos_);
            const unsigned char c = peek();
            if (c == '"') {
                advance();
                return out;
            }
            if (c == '\\') {
                escape(out);
            } else if (c < 0x20) {
                // Raw control bytes must be escaped, while 0x7F is taken as it is.
                fail_at_next(txt::control_character);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                advance();
            } else {
                utf8_sequence(out);
            }
        }
    }

    // At the opening bracket; true when the container closes at once.
    bool open_container(Value& v, Value::Kind kind, char close, std::string_view eof_message) {
        // v.start is the opening bracket, and "[ ]" returns at once with no items.
        v.kind = kind;
        advance();
        v.start = pos_;
        skip_blanks();
        if (at_end()) fail(eof_message, pos_);
        if (peek() != close) return false;
        advance();
        v.end = pos_;
        return true;
    }

    // After an element; true at the closing bracket, false after a comma with another element to come.
    bool after_element(Value& v, char close, std::string_view eof_message, std::string_view expected) {
        skip_blanks();
        if (at_end()) fail(eof_message, pos_);
        if (peek() == close) {
            advance();
            v.end = pos_;
            return true;
        }
        if (peek() != ',') fail_at_next(expected);
        advance();
        skip_blanks();
        if (at_end()) fail(txt::eof_value, pos_);
        // "[1,]" fails at the bracket as a trailing comma. A leading comma, as in "[,1]", is
        // caught by value, and "{,}" by the key check.
        if (peek() == close) fail_at_next(txt::trailing_comma);
        return false;
    }

    Value array(std::size_t depth) {
        Value v;
        if (open_container(v, Value::Kind::array, ']', txt::eof_list)) return v;
        do {
            v.items.push_back(value(depth));
        } while (!after_element(v, ']', txt::eof_list, txt::expected_comma_or_bracket));
        return v;
    }

    Value object(std::size_t depth) {
        Value v;
        if (open_container(v, Value::Kind::object, '}', txt::eof_object)) return v;
        do {
            // Each pass starts at a non-blank byte, because open_container or after_element has
            // already skipped blanks and checked for the end.
            if (peek() != '"') fail_at_next(txt::key_must_be_string);
            advance();
            Member m;
            m.key = string_body();
            m.key_end = pos_;
            skip_blanks();
            if (at_end()) fail(txt::eof_object, pos_);
            if (peek() != ':') fail_at_next(txt::expected_colon);
            advance();
            m.value = value(depth);
            // Members are kept in the order read, duplicate keys included; nothing here compares
            // keys.
            v.members.push_back(std::move(m));
        } while (!after_element(v, '}', txt::eof_object, txt::expected_comma_or_brace));
        return v;
    }
};

}  // namespace

Value parse(std::string_view text) { return Reader(text).document(); }

void fail(std::string_view message, Pos at) { fail(message, message, at); }

// Both texts get the same position. The logged one can differ in wording, which fail_type uses to
// keep a value out of the log.
void fail(std::string_view message, std::string_view logged, Pos at) {
    const std::string position = std::string(txt::at_line) + std::to_string(at.line) + std::string(txt::column) +
                                 std::to_string(at.column);
    throw Fault(std::string(message) + position, std::string(logged) + position);
}

namespace {

tarnwick::found::Kind kind_of(const Value& v) {
    using tarnwick::found::Kind;
    // Both integer kinds report as one integer kind.
    switch (v.kind) {
        case Value::Kind::null: return Kind::null;
        case Value::Kind::boolean: return Kind::boolean;
        case Value::Kind::signed_integer:
        case Value::Kind::unsigned_integer: return Kind::integer;
        case Value::Kind::floating: return Kind::floating;
        case Value::Kind::string: return Kind::string;
        case Value::Kind::array: return Kind::sequence;
        case Value::Kind::object: return Kind::map;
    }
    return Kind::null;
}

}  // namespace

std::string unexpected(const Value& v, bool show_text) {
    using tarnwick::found::value;
    const tarnwick::found::Kind kind = kind_of(v);
    // Scalars are shown with their value. A string is shown with its text only when show_text is
    // set, and otherwise by its kind name. Null, arrays and objects are shown by kind with no
    // text.
    switch (v.kind) {
        case Value::Kind::boolean: return value(kind, v.boolean ? "true" : "false");
        case Value::Kind::signed_integer: return value(kind, std::to_string(v.signed_value));
        case Value::Kind::unsigned_integer: return value(kind, std::to_string(v.unsigned_value));
        case Value::Kind::floating: return value(kind, tarnwick::found::float_text(v.floating_value));
        case Value::Kind::string: return show_text ? value(kind, v.text) : std::string(tarnwick::found::kind_name(kind));
        case Value::Kind::null:
        case Value::Kind::array:
        case Value::Kind::object: break;
    }
    return value(kind, {});
}

void fail_type(const Value& value, std::string_view wanted, bool show_text) {
    // The logged message names only the kind, so a value's text never reaches the log.
    fail(tarnwick::found::invalid_type(unexpected(value, show_text), wanted),
         tarnwick::found::invalid_type(tarnwick::found::kind_name(kind_of(value)), wanted), value.fault_pos());
}

}  // namespace kel_client::json
