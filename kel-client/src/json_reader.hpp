// A strict JSON reader that keeps where each value stands, so that the store's reader can report
// "<problem> at line L column C" for syntax and shape faults alike. Members keep their order and
// duplicates; the caller decides what a repeated key means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/core/error.hpp"

namespace kel_client::json {

// Line from 1; column counts the bytes of the line consumed so far (0 before the first).
struct Pos {
    std::size_t line = 1, column = 0;
};

struct Member;

struct Value {
    enum class Kind { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t signed_value = 0;      // signed_integer: always negative
    std::uint64_t unsigned_value = 0;   // unsigned_integer
    double floating_value = 0;
    std::string text;                   // string
    std::vector<Value> items;           // array
    std::vector<Member> members;        // object, in document order
    Pos start;  // just after the value's first byte
    Pos end;    // just after its last byte

    // Where a fault of this value is reported: a scalar after its end, a container at its opening bracket.
    Pos fault_pos() const { return kind == Kind::array || kind == Kind::object ? start : end; }
};

struct Member {
    std::string key;
    Pos key_end;
    Value value;
};

// A fault in the text read: the message as answers give it, and the same without any value of the file, for
// standard error, where a token typed as a number must not appear.
class Fault : public tarnwick::Error {
public:
    Fault(std::string message, std::string logged) : Error(std::move(message)), logged_(std::move(logged)) {}
    const std::string& logged() const noexcept { return logged_; }

private:
    std::string logged_;
};

// Parses a whole document; throws Fault with the reader's message and position.
Value parse(std::string_view text);

// Throws Fault "<message> at line L column C", logged as "<logged> at line L column C" (a message that quotes no
// value of the file is logged as it is).
[[noreturn]] void fail(std::string_view message, Pos at);
[[noreturn]] void fail(std::string_view message, std::string_view logged, Pos at);

// How a type message names the value found: `string "x"`, "integer `5`", "map", "sequence", ...
// With show_text false a string is named without its content, for places that may hold a secret.
std::string unexpected(const Value& value, bool show_text = true);

// "invalid type: <found>, expected <wanted>" at the value's fault position, logged with the kind of value alone.
[[noreturn]] void fail_type(const Value& value, std::string_view wanted, bool show_text = true);

}  // namespace kel_client::json
