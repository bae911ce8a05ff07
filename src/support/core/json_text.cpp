#include "support/core/json_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "support/core/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick {
namespace {

using detail::JsonBuffer;
using detail::move_bytes;

// How each byte is written inside a string: 0 as it is, 'u' as \u00XX, else the letter after a backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

constexpr char hex_digits[] = "0123456789abcdef";

// Strings are scanned eight bytes at a time; byte k of a word is text[i + k] on any byte order.
constexpr std::uint64_t each_byte = 0x0101010101010101ull;
constexpr std::uint64_t high_bits = 0x8080808080808080ull;
constexpr std::uint64_t low_bits = 0x7f7f7f7f7f7f7f7full;

std::uint64_t load_word(const char* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

void store_word(char* at, std::uint64_t word) noexcept {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(at, &word, sizeof word);
}

// The high bit of every byte of `word` that is written escaped. Exact for each byte: no sum carries into the
// next byte, so the lowest and the highest mark can both be trusted.
constexpr std::uint64_t escaped_bytes(std::uint64_t word) noexcept {
    const std::uint64_t low = word & low_bits;
    const std::uint64_t plain = (low + 0x60 * each_byte)                 // at least 0x20
                                & ((low ^ ('"' * each_byte)) + low_bits)   // not a quote
                                & ((low ^ ('\\' * each_byte)) + low_bits);  // not a backslash
    return ~(plain | word) & high_bits;
}

// The high bit of every byte of `word` written as \\u00XX: control bytes without a letter of their own. Exact
// for each byte, as above.
constexpr std::uint64_t unicode_escaped_bytes(std::uint64_t word) noexcept {
    const std::uint64_t low = word & low_bits;
    const auto is_not = [low](char c) { return (low ^ (static_cast<unsigned char>(c) * each_byte)) + low_bits; };
    const std::uint64_t control = ~(low + 0x60 * each_byte);
    return control & is_not('\n') & is_not('\t') & is_not('\r') & is_not('\b') & is_not('\f') & ~word & high_bits;
}

// Writes `byte`'s escape at `to`; returns the end.
char* write_escape(char* to, unsigned char byte) noexcept {
    const char escape = escapes[byte];
    *to++ = '\\';
    if (escape != 'u') {
        *to++ = escape;
        return to;
    }
    const char unicode[] = {'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
    std::memcpy(to, unicode, sizeof unicode);
    return to + sizeof unicode;
}

constexpr std::size_t longest_escape = 6;

// Writes `byte`'s escape so that it ends at `end`; returns its start.
char* write_escape_before(char* end, unsigned char byte) noexcept {
    const char escape = escapes[byte];
    if (escape != 'u') {
        end[-2] = '\\';
        end[-1] = escape;
        return end - 2;
    }
    const char unicode[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
    std::memcpy(end - sizeof unicode, unicode, sizeof unicode);
    return end - sizeof unicode;
}

// The quoted string of text. When `checked`, false, leaving the string unfinished, where the text is not
// well-formed UTF-8; else the text must be well-formed. Plain runs go in whole, between escapes.
// The bytes of a text's last n (< 8) bytes as a word, without reading past them; the bytes above are 0.
std::uint64_t load_tail(const char* at, std::size_t n) noexcept {
    if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, at, 4);
        std::memcpy(&last, at + n - 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            first = __builtin_bswap32(first);
            last = __builtin_bswap32(last);
        }
        return first | std::uint64_t{last} << ((n - 4) * 8);
    }
    if (n == 0) return 0;
    return static_cast<unsigned char>(at[0]) | std::uint64_t{static_cast<unsigned char>(at[n / 2])} << (n / 2 * 8) |
           std::uint64_t{static_cast<unsigned char>(at[n - 1])} << ((n - 1) * 8);
}

// Writes the first `end` bytes of `word`, the bytes at `bytes`, escaping those marked: the word goes out
// whole at each step, and the cursor keeps only its plain bytes before the next escape. Returns the cursor.
[[gnu::always_inline]] inline char* write_marked(char* to, std::uint64_t word, std::uint64_t marks, std::size_t end,
                                                 const char* bytes) noexcept {
    std::size_t from = 0;  // the first byte of the word not yet written
    for (; marks != 0; marks &= marks - 1) {
        const std::size_t at = static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        store_word(to, word >> (from * 8));
        to = write_escape(to + (at - from), static_cast<unsigned char>(bytes[at]));
        from = at + 1;
    }
    if (from < 8) store_word(to, word >> (from * 8));
    return to + (end - from);
}

template <bool checked>
bool write_quoted(JsonBuffer& out, std::string_view text) {
    // Room for the worst a word can become, and the rest of the word it leaves for the next store.
    constexpr std::size_t word_room = 8 * longest_escape + 8;
    const char* const data = text.data();
    const std::size_t size = text.size();
    char* to = out.room(word_room + 1);
    *to++ = '"';
    // Eight bytes at a time, the last few as one word too. Before a byte from 0x80 up only the escapes go; the
    // sequence it starts is checked and copied whole.
    std::size_t i = 0;
    const auto sequence = [&](char* at) -> char* {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return nullptr;
        move_bytes(at, data + i, length);
        i += length;
        return at + length;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor has the vector registers for it, the same way: the block
    // goes out whole from a copy at each step, the cursor keeping its plain bytes before the next escape.
    constexpr std::size_t block_room = 16 * longest_escape + 16;
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), last_control = _mm_set1_epi8(0x1f);
    alignas(16) char block[32] = {};
    while (size - i >= 16) {
        if (out.room_after(to) < block_room) {
            out.done(to);
            to = out.room(block_room);
        }
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, last_control), bytes);
        unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)))));
        const unsigned high = checked ? static_cast<unsigned>(_mm_movemask_epi8(bytes)) : 0;
        if ((marks | high) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
            to += 16;
            i += 16;
            continue;
        }
        const std::size_t end = high == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(high));
        marks &= (1u << end) - 1;
        _mm_store_si128(reinterpret_cast<__m128i*>(block), bytes);
        std::size_t from = 0;  // the first byte of the block not yet written
        for (; marks != 0; marks &= marks - 1) {
            const auto at = static_cast<std::size_t>(std::countr_zero(marks));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + from)));
            to = write_escape(to + (at - from), static_cast<unsigned char>(block[at]));
            from = at + 1;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + from)));
        to += end - from;
        i += end;
        if (high != 0 && (to = sequence(to)) == nullptr) return false;
    }
#endif
    while (size - i >= 8) {
        if (out.room_after(to) < word_room) {
            out.done(to);
            to = out.room(word_room);
        }
        const std::uint64_t word = load_word(data + i);
        std::uint64_t marks = escaped_bytes(word);
        const std::uint64_t high = checked ? word & high_bits : 0;
        if ((marks | high) == 0) {
            store_word(to, word);
            to += 8;
            i += 8;
            continue;
        }
        const std::size_t end = high == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(high)) / 8;
        if (high != 0) marks &= (std::uint64_t{1} << (end * 8)) - 1;
        to = write_marked(to, word, marks, end, data + i);
        i += end;
        if (high != 0 && (to = sequence(to)) == nullptr) return false;
    }
    while (i < size) {
        // The text's last eight bytes shifted down when it has them, so that nothing past its end is read.
        const std::size_t count = size - i;
        const std::uint64_t word =
            size >= 8 ? load_word(data + size - 8) >> ((8 - count) * 8) : load_tail(data + i, count);
        if (out.room_after(to) < word_room) {
            out.done(to);
            to = out.room(word_room);
        }
        const std::uint64_t kept = (std::uint64_t{1} << (count * 8)) - 1;
        std::uint64_t marks = escaped_bytes(word) & kept;
        const std::uint64_t high = checked ? word & high_bits & kept : 0;
        const std::size_t end = high == 0 ? count : static_cast<std::size_t>(std::countr_zero(high)) / 8;
        if (high != 0) marks &= (std::uint64_t{1} << (end * 8)) - 1;
        to = write_marked(to, word, marks, end, data + i);
        i += end;
        if (high != 0 && (to = sequence(to)) == nullptr) return false;
    }
    if (out.room_after(to) < 1) {
        out.done(to);
        to = out.room(1);
    }
    *to++ = '"';
    out.done(to);
    return true;
}

// A string as nlohmann writes it with the replacing error handler.
void write_json_string(JsonBuffer& out, std::string_view text) {
    const std::size_t mark = out.size();
    if (write_quoted<true>(out, text)) return;
    out.cut(mark);
    out.put(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Integers, booleans and null as nlohmann writes them; floats and the rest in nlohmann's own digits.
template <class Json>
void write_scalar(JsonBuffer& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::number_integer: {
            char* to = out.room(24);
            out.done(std::to_chars(to, to + 24, value.template get<std::int64_t>()).ptr);
            return;
        }
        case nlohmann::json::value_t::number_unsigned: {
            char* to = out.room(24);
            out.done(std::to_chars(to, to + 24, value.template get<std::uint64_t>()).ptr);
            return;
        }
        case nlohmann::json::value_t::boolean: out.put(value.template get<bool>() ? "true" : "false"); return;
        case nlohmann::json::value_t::null: out.put("null"); return;
        default: out.put(value.dump(-1, ' ', false, Json::error_handler_t::replace)); return;
    }
}

template <class Json>
const typename Json::object_t& members_of(const Json& value) {
    return value.template get_ref<const typename Json::object_t&>();
}

template <class Json>
const typename Json::array_t& items_of(const Json& value) {
    return value.template get_ref<const typename Json::array_t&>();
}

template <class Json>
void write_value(JsonBuffer& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out.put('{');
            bool first = true;
            for (const auto& [key, member] : members_of(value)) {
                if (!first) out.put(',');
                first = false;
                write_json_string(out, key);
                out.put(':');
                write_value(out, member);
            }
            out.put('}');
            return;
        }
        case nlohmann::json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const auto& item : items_of(value)) {
                if (!first) out.put(',');
                first = false;
                write_value(out, item);
            }
            out.put(']');
            return;
        }
        case nlohmann::json::value_t::string:
            return write_json_string(out, value.template get_ref<const std::string&>());
        default:
            return write_scalar(out, value);
    }
}

constexpr char blanks[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// A line end and the blanks of the next line, after `lead` (a comma or a bracket, or nothing when 0).
void write_line_start(JsonBuffer& out, char lead, std::size_t width) {
    char* to = out.room(2 + sizeof blanks);
    if (lead != 0) *to++ = lead;
    *to++ = '\n';
    // All the blanks a line usually needs go in one fixed store; the cursor keeps as many as it needs.
    std::memcpy(to, blanks, sizeof blanks);
    for (; width > sizeof blanks; width -= sizeof blanks) {
        out.done(to + sizeof blanks);
        to = out.room(sizeof blanks);
        std::memcpy(to, blanks, sizeof blanks);
    }
    out.done(to + width);
}

// Texts up to this long that are all plain ASCII are written without the escaping walk.
constexpr std::size_t short_text = 32;

// A short text with no byte to escape and none from 0x80 up: its JSON string is the text in quotes.
bool plain_short(std::string_view text) noexcept {
    const std::size_t size = text.size();
    if (size > short_text) return false;
    if (size < 8) {
        const std::uint64_t word = load_tail(text.data(), size);
        const std::uint64_t kept = (std::uint64_t{1} << (size * 8)) - 1;
        return ((escaped_bytes(word) | (word & high_bits)) & kept) == 0;
    }
    std::uint64_t special = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = load_word(text.data() + i);
        special |= escaped_bytes(word) | (word & high_bits);
    }
    const std::uint64_t last = load_word(text.data() + size - 8);  // overlaps what was read: no harm
    return (special | escaped_bytes(last) | (last & high_bits)) == 0;
}

// Writes dump(2)'s layout; false, leaving `out` unfinished, at what nlohmann must write or refuse itself:
// a string that is not well-formed UTF-8, or binary bytes.
template <class Json>
bool write_pretty(PrettyJsonWriter& out, const Json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object:
            out.begin_object();
            for (const auto& [key, member] : members_of(value))
                if (!out.key(key) || !write_pretty(out, member)) return false;
            out.end_object();
            return true;
        case nlohmann::json::value_t::array:
            out.begin_array();
            for (const auto& item : items_of(value))
                if (!write_pretty(out, item)) return false;
            out.end_array();
            return true;
        case nlohmann::json::value_t::string:
            return out.string(value.template get_ref<const std::string&>());
        case nlohmann::json::value_t::binary:
            return false;
        case nlohmann::json::value_t::number_integer:
            out.number(value.template get<std::int64_t>());
            return true;
        case nlohmann::json::value_t::number_unsigned:
            out.number(value.template get<std::uint64_t>());
            return true;
        case nlohmann::json::value_t::boolean:
            out.boolean(value.template get<bool>());
            return true;
        case nlohmann::json::value_t::null:
            out.null_value();
            return true;
        default:
            out.scalar_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
            return true;
    }
}

template <class Json>
std::string pretty(const Json& value) {
    std::string out;
    PrettyJsonWriter writer(out);
    if (write_pretty(writer, value)) {
        writer.finish();
        return out;
    }
    return value.dump(2);  // nlohmann writes it, or throws in its own words
}

// Bytes inside the quotes of text's JSON string, counting every byte from 0x80 up as one.
template <bool checked>
std::size_t content_size(std::string_view text, bool& well_formed) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t extra = 0;
    std::size_t i = 0;
    while (i < size) {
        if (size - i >= 8) {
            const std::uint64_t word = load_word(data + i);
            const std::uint64_t escaped = escaped_bytes(word);
            const std::uint64_t stop = escaped | (checked ? word & high_bits : 0);
            if (stop == 0) {
                i += 8;
                continue;
            }
            if (stop == escaped && unicode_escaped_bytes(word) == 0) {
                extra += ((escaped >> 7) * each_byte) >> 56;  // one backslash each: the marks summed
                i += 8;
                continue;
            }
            i += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        if (checked && byte >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length == 0) {
                well_formed = false;
                return 0;
            }
            i += length;
            continue;
        }
        const char escape = escapes[byte];
        if (escape != 0) extra += escape == 'u' ? 5 : 1;
        ++i;
    }
    well_formed = true;
    return size + extra;
}

// Escapes the first `raw` bytes of `data` in place so that they end at `end`, from the back: writing never
// overtakes reading, as everything before the read position still needs at least as many bytes.
// Returns where the escaped text starts.
char* escape_backwards(char* data, std::size_t raw, char* end) noexcept {
    std::size_t r = raw;         // bytes before r are not yet read
    std::size_t run_end = raw;   // the plain bytes from r up to here are not yet moved
    const auto escape_at = [&](std::size_t at) {
        const std::size_t run = run_end - (at + 1);
        end -= run;
        move_bytes(end, data + at + 1, run);
        end = write_escape_before(end, static_cast<unsigned char>(data[at]));
        run_end = at;
    };
    while (r >= 8) {
        r -= 8;
        for (std::uint64_t marks = escaped_bytes(load_word(data + r)); marks != 0;) {
            const int top = 63 - std::countl_zero(marks);
            marks ^= std::uint64_t{1} << top;
            escape_at(r + static_cast<std::size_t>(top) / 8);
        }
    }
    while (r-- > 0) {
        if (escapes[static_cast<unsigned char>(data[r])] != 0) escape_at(r);
    }
    end -= run_end;
    move_bytes(end, data, run_end);
    return end;
}

}  // namespace

void append_json(std::string& out, const nlohmann::json& value) {
    JsonBuffer writer(out);
    write_value(writer, value);
    writer.finish();
}

void append_json(std::string& out, const nlohmann::ordered_json& value) {
    JsonBuffer writer(out);
    write_value(writer, value);
    writer.finish();
}

void append_json_string(std::string& out, std::string_view text) {
    JsonBuffer writer(out);
    write_json_string(writer, text);
    writer.finish();
}

char json_unescaped(char letter) noexcept {
    switch (letter) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return 0;
    }
}

std::size_t json_string_content_size(std::string_view text) noexcept {
    bool ignored;
    return content_size<false>(text, ignored);
}

void wrap_json_string(std::string& text, std::string_view head, std::string_view tail) {
    if (text.size() < wrap_in_place_from) {
        // One pass forward into a new buffer; only an ill-formed text is read again.
        std::string out;
        out.reserve(head.size() + text.size() + text.size() / 4 + 2 + tail.size());
        JsonBuffer writer(out);
        writer.put(head);
        if (write_quoted<true>(writer, text)) {
            writer.put(tail);
            writer.finish();
        } else {
            out.assign(head);
            append_json_string(out, text);
            out += tail;
        }
        text = std::move(out);
        return;
    }
    bool well_formed;
    const std::size_t content = content_size<true>(text, well_formed);
    if (!well_formed) {
        std::string out(head);
        append_json_string(out, text);
        out += tail;
        text = std::move(out);
        return;
    }
    const std::size_t raw = text.size();
    const std::size_t total = head.size() + 1 + content + 1 + tail.size();
    if (total > text.capacity()) {
        // No room where the text is: written forward into its new place, as a reallocation would copy it.
        std::string out;
        out.reserve(total);
        JsonBuffer writer(out);
        writer.put(head);
        write_quoted<false>(writer, text);
        writer.put(tail);
        writer.finish();
        text = std::move(out);
        return;
    }
    text.resize(total);
    char* data = text.data();
    tail.copy(data + total - tail.size(), tail.size());
    char* end = data + total - tail.size();
    *--end = '"';
    *(escape_backwards(data, raw, end) - 1) = '"';
    head.copy(data, head.size());
}

void PrettyJsonWriter::before_value() {
    if (open_.empty() || open_.back().first) return;  // the document itself, or after its key
    line_start(open_.back().second ? ',' : 0, 2 * open_.size());
    open_.back().second = true;
}

void PrettyJsonWriter::line_start(char lead, std::size_t width) { write_line_start(out_, lead, width); }

void PrettyJsonWriter::null_value() {
    before_value();
    out_.put("null");
}

void PrettyJsonWriter::boolean(bool value) {
    before_value();
    out_.put(value ? "true" : "false");
}

void PrettyJsonWriter::number(std::int64_t value) {
    before_value();
    char* to = out_.room(24);
    out_.done(std::to_chars(to, to + 24, value).ptr);
}

void PrettyJsonWriter::number(std::uint64_t value) {
    before_value();
    char* to = out_.room(24);
    out_.done(std::to_chars(to, to + 24, value).ptr);
}

void PrettyJsonWriter::number(double value) {
    before_value();
    out_.put(nlohmann::json(value).dump());  // nlohmann's own digits
}

bool PrettyJsonWriter::string(std::string_view text) {
    before_value();
    if (plain_short(text)) {
        char* to = out_.room(short_text + 2);
        *to++ = '"';
        move_bytes(to, text.data(), text.size());
        to += text.size();
        *to++ = '"';
        out_.done(to);
        return true;
    }
    return write_quoted<true>(out_, text);
}

void PrettyJsonWriter::scalar_text(std::string_view text) {
    before_value();
    out_.put(text);
}

void PrettyJsonWriter::begin_object() {
    before_value();
    out_.put('{');
    open_.emplace_back(true, false);
}

bool PrettyJsonWriter::key(std::string_view name) {
    const char lead = open_.back().second ? ',' : 0;
    const std::size_t width = 2 * open_.size();
    open_.back().second = true;
    if (width <= sizeof blanks && plain_short(name)) {
        // The usual key, line start to colon, in one go.
        char* to = out_.room(2 + sizeof blanks + short_text + 4);
        if (lead != 0) *to++ = lead;
        *to++ = '\n';
        std::memcpy(to, blanks, sizeof blanks);
        to += width;
        *to++ = '"';
        move_bytes(to, name.data(), name.size());
        to += name.size();
        std::memcpy(to, "\": ", 3);
        out_.done(to + 3);
        return true;
    }
    line_start(lead, width);
    if (!write_quoted<true>(out_, name)) return false;
    out_.put(": ");
    return true;
}

void PrettyJsonWriter::end_object() { end('}'); }

void PrettyJsonWriter::begin_array() {
    before_value();
    out_.put('[');
    open_.emplace_back(false, false);
}

void PrettyJsonWriter::end_array() { end(']'); }

// An empty container closes at once; one with members on a line of its own.
void PrettyJsonWriter::end(char close) {
    const bool any = open_.back().second;
    open_.pop_back();
    if (any) line_start(0, 2 * open_.size());
    out_.put(close);
}

std::string pretty_json(const nlohmann::json& value) { return pretty(value); }
std::string pretty_json(const nlohmann::ordered_json& value) { return pretty(value); }

}  // namespace tarnwick
