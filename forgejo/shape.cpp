#include "forgejo/shape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/json_text.hpp"
#include "support/core/limits.hpp"
#include "support/core/texts/forgejo_client.hpp"
#include "support/core/utf8.hpp"
#include "support/time/time.hpp"
#include "support/url/url.hpp"

namespace forgejo {
namespace {

using nlohmann::ordered_json;
namespace txt = tarnwick::texts::forgejo_client;

[[noreturn]] void malformed() {
    throw tarnwick::Error(tarnwick::rpc_code::internal_error, std::string(txt::not_structured));
}

// Objects with more members than this find keys through a hash table; smaller ones compare them all.
constexpr std::size_t few_members = 8;

// A hash of a key from its length and its first and last eight bytes; keys that differ only in between
// collide and are told apart by comparing them.
std::uint64_t key_hash(std::string_view key) noexcept {
    const char* p = key.data();
    const std::size_t n = key.size();
    std::uint64_t front = 0, back = 0;
    if (n >= 8) {
        std::memcpy(&front, p, 8);
        std::memcpy(&back, p + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        front = a;
        back = b;
    } else if (n > 0) {
        front = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
                static_cast<unsigned char>(p[n - 1]) << 16;
    }
    std::uint64_t h = (front ^ (back * 0x9e3779b97f4a7c15ull) ^ n) * 0xff51afd7ed558ccdull;
    return h ^ (h >> 29);
}

// Positions of keys in open addressing: a slot holds a position + 1, or 0 when free. Tables for the
// usual objects live inline.
class KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    // Empty, with room for `count` keys.
    void reset(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        if (size <= inline_.size()) {
            slots_ = inline_.data();
        } else {
            heap_.resize(size);
            slots_ = heap_.data();
        }
        std::fill_n(slots_, size, 0);
        mask_ = size - 1;
    }
    // The position already filed under `key` (`key_at` tells the key of a position), else files `position`
    // and gives nothing.
    template <class KeyAt>
    std::optional<std::size_t> insert(std::string_view key, std::size_t position, const KeyAt& key_at) {
        for (std::size_t slot = key_hash(key) & mask_;; slot = (slot + 1) & mask_) {
            if (slots_[slot] == 0) {
                slots_[slot] = static_cast<std::uint32_t>(position + 1);
                return std::nullopt;
            }
            if (key_at(slots_[slot] - 1) == key) return slots_[slot] - 1;
        }
    }
    template <class KeyAt>
    std::optional<std::size_t> find(std::string_view key, const KeyAt& key_at) const {
        for (std::size_t slot = key_hash(key) & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
            if (key_at(slots_[slot] - 1) == key) return slots_[slot] - 1;
        }
        return std::nullopt;
    }

private:
    std::array<std::uint32_t, 256> inline_;
    std::vector<std::uint32_t> heap_;
    std::uint32_t* slots_ = nullptr;
    std::size_t mask_ = 0;
};


// A number from its text, typed as nlohmann types it: integers that fit stay integers (unsigned unless
// negative), anything else is a float read as strtod reads it.
struct Number {
    enum class Is : std::uint8_t { signed_number, unsigned_number, real_number };
    Is is = Is::real_number;
    union {
        std::int64_t s;
        std::uint64_t u;
        double d;
    };
};

Number number(std::string_view text) {
    Number n;
    if (text.find_first_of(".eE") == std::string_view::npos) {
        const char* end = text.data() + text.size();
        if (text.front() == '-') {
            if (auto [p, ec] = std::from_chars(text.data(), end, n.s); ec == std::errc() && p == end) {
                n.is = Number::Is::signed_number;
                return n;
            }
        } else {
            if (auto [p, ec] = std::from_chars(text.data(), end, n.u); ec == std::errc() && p == end) {
                n.is = Number::Is::unsigned_number;
                return n;
            }
        }
    }
    n.is = Number::Is::real_number;
    n.d = std::strtod(std::string(text).c_str(), nullptr);
    return n;
}

// The parser's events, all taken: only whether the text is JSON matters here.
struct Checker {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(string_view, std::size_t, error_code&) { return true; }
    bool on_key(string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(string_view, std::size_t, error_code&) { return true; }
    bool on_string(string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
    bool on_double(double, string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(string_view, error_code&) { return false; }
    bool on_comment(string_view, error_code&) { return false; }
};

// The text of one JSON document without its byte order mark; nullopt when it is not JSON (UTF-8, nothing after
// it) or nested deeper than max_json_depth. Members are found by 32-bit offsets, far beyond any answer read whole.
constexpr std::size_t longest_text = std::size_t{1} << 31;
static_assert(tarnwick::limits::max_answer_bytes < longest_text);

std::optional<std::string_view> checked_json(std::string_view text) {
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    if (text.size() >= longest_text) return std::nullopt;
    boost::json::parse_options options;
    options.max_depth = tarnwick::max_json_depth;
    boost::json::basic_parser<Checker> parser(options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;
    return text;
}

// One member of an object: where its key and value lie. A key that came with escapes lies unescaped in the
// text's own keys.
struct Member {
    std::uint32_t key_at;
    std::uint32_t key_size;
    std::uint32_t value_at;
    bool escaped;
    bool repeated;  // the key's first place, where a later member has it too
};

// Bytes that end a run of a skipped container's text: quotes and brackets.
constexpr std::array<bool, 256> structural = [] {
    std::array<bool, 256> table{};
    for (unsigned char c : std::string_view("\"{}[]")) table[c] = true;
    return table;
}();

unsigned hex4(const char* p) noexcept {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// The high bit of each byte of `word` that is a quote or a backslash; exact for each byte, as no sum carries.
constexpr std::uint64_t special_bytes(std::uint64_t word) noexcept {
    constexpr std::uint64_t each = 0x0101010101010101ull, low = 0x7f7f7f7f7f7f7f7full;
    const std::uint64_t seven = word & low;
    const std::uint64_t quote = ~((seven ^ ('"' * each)) + low), backslash = ~((seven ^ ('\\' * each)) + low);
    return (quote | backslash) & ~word & ~low;
}

// A JSON text that checked_json accepted, read where it lies: a value is known by its first byte and skipped by a
// scan that trusts the text's form. Nothing is built value by value, so reading an answer costs its text and the
// members of the objects being read.
class Text {
public:
    explicit Text(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    const char* root() const noexcept { return blank_after(begin_); }

    const char* blank_after(const char* p) const noexcept {
        while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
        return p;
    }
    // Past the closing quote of the string that opens at `p`; `escaped` tells whether it holds a backslash. Eight
    // bytes at a time while the text lasts, since most strings are short and a call per string costs more.
    const char* string_end(const char* p, bool& escaped) const noexcept {
        escaped = false;
        for (++p;;) {
            while (end_ - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                const std::uint64_t marks = special_bytes(word);
                if (marks == 0) {
                    p += 8;
                    continue;
                }
                p += (std::endian::native == std::endian::little ? std::countr_zero(marks) : std::countl_zero(marks)) / 8;
                break;
            }
            while (*p != '"' && *p != '\\') ++p;
            if (*p == '"') return p + 1;
            escaped = true;
            p += 2;
        }
    }
    const char* number_end(const char* p) const noexcept {
        while (p < end_ && ((*p >= '0' && *p <= '9') || *p == '-' || *p == '+' || *p == '.' || *p == 'e' || *p == 'E'))
            ++p;
        return p;
    }
    // Past the value that starts at `p`.
    const char* value_end(const char* p) const noexcept {
        bool escaped;
        switch (*p) {
        case '"': return string_end(p, escaped);
        case '{':
        case '[':
            for (std::size_t depth = 0;;) {
                while (!structural[static_cast<unsigned char>(*p)]) ++p;
                switch (*p) {
                case '"': p = string_end(p, escaped); continue;
                case '{':
                case '[': ++depth; break;
                default:
                    if (--depth == 0) return p + 1;
                }
                ++p;
            }
        case 't':
        case 'n': return p + 4;
        case 'f': return p + 5;
        default: return number_end(p);
        }
    }
    // The text of the string that opens at `p`, escapes read into `scratch` when it has any; `end` goes past it.
    std::string_view string_at(const char* p, const char*& end, std::string& scratch) const {
        bool escaped;
        end = string_end(p, escaped);
        if (!escaped) return {p + 1, static_cast<std::size_t>(end - p - 2)};
        scratch.clear();
        unescape(p, end, scratch);
        return scratch;
    }
    // Appends the members of the object that opens at `p`; returns past the object.
    const char* members(const char* p, std::vector<Member>& out) {
        p = blank_after(p + 1);
        if (*p == '}') return p + 1;
        for (;;) {
            bool escaped;
            const char* key_end = string_end(p, escaped);
            std::uint32_t key_at, key_size;
            if (!escaped) {
                key_at = offset(p + 1);
                key_size = static_cast<std::uint32_t>(key_end - p - 2);
            } else {
                if (keys_.capacity() < static_cast<std::size_t>(end_ - begin_)) keys_.reserve(end_ - begin_);  // never moves
                key_at = static_cast<std::uint32_t>(keys_.size());
                unescape(p, key_end, keys_);
                key_size = static_cast<std::uint32_t>(keys_.size() - key_at);
            }
            const char* value = blank_after(blank_after(key_end) + 1);
            out.push_back(Member{key_at, key_size, offset(value), escaped, false});
            p = blank_after(value_end(value));
            if (*p == '}') return p + 1;
            p = blank_after(p + 1);
        }
    }
    // Calls `item` with the start of each item of the array that opens at `p`; `item` returns past it. Returns
    // past the array.
    template <class Item>
    const char* items(const char* p, const Item& item) const {
        p = blank_after(p + 1);
        if (*p == ']') return p + 1;
        for (;;) {
            p = blank_after(item(p));
            if (*p == ']') return p + 1;
            p = blank_after(p + 1);
        }
    }
    std::string_view key(const Member& m) const noexcept {
        return {(m.escaped ? keys_.data() : begin_) + m.key_at, m.key_size};
    }
    const char* value(const Member& m) const noexcept { return begin_ + m.value_at; }

private:
    std::uint32_t offset(const char* p) const noexcept { return static_cast<std::uint32_t>(p - begin_); }

    // Appends the text of the string from its opening quote `p` to past its closing quote `close`, escapes read.
    static void unescape(const char* p, const char* close, std::string& out) {
        const char* const last = close - 1;
        for (++p;;) {
            const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(last - p)));
            out.append(p, backslash != nullptr ? backslash : last);
            if (backslash == nullptr) return;
            p = backslash + 2;
            if (backslash[1] != 'u') {
                out += tarnwick::json_unescaped(backslash[1]);
                continue;
            }
            std::uint32_t cp = hex4(p);
            p += 4;
            if (cp >= 0xD800 && cp < 0xDC00) {  // the parser saw the low half follow
                cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
                p += 6;
            }
            tarnwick::append_utf8(out, cp);
        }
    }

    const char* begin_;
    const char* end_;
    std::string keys_;  // keys that came with escapes, unescaped
};

// The value nlohmann would hold for the value at `p`; a repeated key keeps its first place with a discarded
// value, and its later members go. `end` goes past the value.
ordered_json to_json(Text& text, const char* p, const char*& end, std::string& scratch) {
    switch (*p) {
    case 'n': end = p + 4; return nullptr;
    case 't': end = p + 4; return true;
    case 'f': end = p + 5; return false;
    case '"': return std::string(text.string_at(p, end, scratch));
    case '[': {
        ordered_json out = ordered_json::array();
        auto& items = out.get_ref<ordered_json::array_t&>();
        end = text.items(p, [&](const char* item) {
            const char* past;
            items.push_back(to_json(text, item, past, scratch));
            return past;
        });
        return out;
    }
    case '{': {
        std::vector<Member> members;
        end = text.members(p, members);
        const auto key_at = [&](std::size_t i) { return text.key(members[i]); };
        std::vector<std::size_t> first(members.size());  // where each member's key came first
        KeyTable keys;
        keys.reset(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) first[i] = keys.insert(key_at(i), i, key_at).value_or(i);
        ordered_json out = ordered_json::object();
        auto& kept = out.get_ref<ordered_json::object_t&>();
        std::vector<std::size_t> place(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const char* past;
            if (first[i] != i) {
                (kept.begin() + static_cast<std::ptrdiff_t>(place[first[i]]))->second = ordered_json(ordered_json::value_t::discarded);
                continue;
            }
            place[i] = kept.size();
            kept.emplace_back(std::string(key_at(i)), to_json(text, text.value(members[i]), past, scratch));
        }
        return out;
    }
    default: {
        end = text.number_end(p);
        const Number n = number({p, static_cast<std::size_t>(end - p)});
        if (n.is == Number::Is::signed_number) return n.s;
        if (n.is == Number::Is::unsigned_number) return n.u;
        return n.d;
    }
    }
}

// The shaped value built from the events the shaper gives, which the pretty writer takes as well.
class ValueBuilder {
public:
    void null_value() { add(nullptr); }
    void boolean(bool value) { add(value); }
    void number(std::int64_t value) { add(value); }
    void number(std::uint64_t value) { add(value); }
    void number(double value) { add(value); }
    bool string(std::string_view text) {
        add(std::string(text));
        return true;
    }
    void begin_object(std::size_t members) {
        open_.push_back({ordered_json::object(), key_});
        open_.back().value.get_ref<ordered_json::object_t&>().reserve(members);
    }
    bool key(std::string_view name) {
        key_ = name;
        return true;
    }
    void end_object() { close(); }
    void begin_array(std::size_t items) {
        open_.push_back({ordered_json::array(), key_});
        open_.back().value.get_ref<ordered_json::array_t&>().reserve(items);
    }
    void end_array() { close(); }

    ordered_json take() { return std::move(root_); }

private:
    struct Open {
        ordered_json value;
        std::string_view key;  // its own, in the object around it
    };

    void add(ordered_json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        ordered_json& container = open_.back().value;
        if (container.is_object()) container.get_ref<ordered_json::object_t&>().emplace_back(std::string(key_), std::move(value));
        else container.get_ref<ordered_json::array_t&>().push_back(std::move(value));
    }
    void close() {
        Open done = std::move(open_.back());
        open_.pop_back();
        key_ = done.key;
        add(std::move(done.value));
    }

    std::vector<Open> open_;
    std::string_view key_;  // keys are field names or lie in the document, both alive while shaping
    ordered_json root_;
};

void begin_object(ValueBuilder& out, std::size_t members) { out.begin_object(members); }
void begin_array(ValueBuilder& out, std::size_t items) { out.begin_array(items); }
void begin_object(tarnwick::PrettyJsonWriter& out, std::size_t) { out.begin_object(); }
void begin_array(tarnwick::PrettyJsonWriter& out, std::size_t) { out.begin_array(); }

// Takes every event and keeps nothing, so a value that a later one replaces is still checked against its type.
struct Discard {
    void null_value() {}
    void boolean(bool) {}
    void number(std::int64_t) {}
    void number(std::uint64_t) {}
    void number(double) {}
    bool string(std::string_view) { return true; }
    bool key(std::string_view) { return true; }
    void end_object() {}
    void end_array() {}
};
void begin_object(Discard&, std::size_t) {}
void begin_array(Discard&, std::size_t) {}

// A string the pretty writer refuses: never one of a parsed answer, whose strings are checked UTF-8.
struct Unwritable {};

// Shapes the values of one answer's text onto generated types, giving the result value by value to `Out`: the
// ValueBuilder, or the pretty writer of the tool's text. Each step takes where its value starts and returns
// past it.
template <class Out>
class Shaper {
public:
    Shaper(Text& text, Out& out, const Masked* masked = nullptr) : text_(text), out_(out), masked_(masked) {
        members_.reserve(64);  // a usual record's members
    }

    const char* shape(const Type& type, const char* p) {
        if (*p == 'n') {
            out_.null_value();
            return p + 4;
        }
        const char* end = nullptr;
        switch (type.kind) {
        case Kind::text:
            string(text(p, end));
            return end;
        case Kind::integer: {
            const Number n = number_at(p, end);
            if (n.is == Number::Is::signed_number) out_.number(n.s);
            else if (n.is != Number::Is::unsigned_number || n.u > std::uint64_t{INT64_MAX}) malformed();
            else out_.number(n.u);
            return end;
        }
        case Kind::number: {
            const Number n = number_at(p, end);
            if (n.is == Number::Is::signed_number) out_.number(n.s);
            else if (n.is == Number::Is::unsigned_number) out_.number(n.u);
            else out_.number(n.d);
            return end;
        }
        case Kind::boolean:
            if (*p != 't' && *p != 'f') malformed();
            out_.boolean(*p == 't');
            return p + (*p == 't' ? 4 : 5);
        case Kind::date_time:
            date_time(text(p, end));
            return end;
        case Kind::url:
            url(text(p, end));
            return end;
        case Kind::lenient_url:
            lenient_url(text(p, end));
            return end;
        case Kind::enumeration: {
            const std::string_view word = text(p, end);
            if (std::find(type.words.begin(), type.words.end(), word) == type.words.end()) malformed();
            string(word);
            return end;
        }
        case Kind::record:
            return record(*type.record, p);
        case Kind::list:
            if (*p != '[') malformed();
            begin_array(out_, 0);
            end = text_.items(p, [&](const char* item) { return element(*type.element, item); });
            out_.end_array();
            return end;
        case Kind::map:
            if (*p != '{') malformed();
            return free_form(p, type.element);
        case Kind::any:
            return plain(p);
        }
        malformed();
    }

    const char* record(const Record& record, const char* p) {
        if (*p != '{') malformed();
        const std::size_t first = members_.size();
        const char* const end = text_.members(p, members_);
        const std::size_t count = members_.size() - first;
        const auto key_at = [&](std::size_t i) { return text_.key(members_[first + i]); };
        KeyTable keys;
        if (count > few_members) {
            keys.reset(count);
            for (std::size_t i = 0; i < count; ++i)
                if (auto earlier = keys.insert(key_at(i), i, key_at)) members_[first + *earlier].repeated = true;
        }
        // Where the first member under `name` is (`count` when none), when its key does not repeat: a repeated
        // declared key fails.
        const auto find = [&](std::string_view name) -> std::size_t {
            if (count > few_members) {
                const auto at = keys.find(name, key_at);
                if (!at) return count;
                if (members_[first + *at].repeated) malformed();
                return *at;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (key_at(i) != name) continue;
                for (std::size_t j = i + 1; j < count; ++j)
                    if (key_at(j) == name) malformed();
                return i;
            }
            return count;
        };
        begin_object(out_, record.fields.size());
        for (const Field& field : record.fields) {
            key(field.name);
            const std::size_t at = find(field.name);
            const char* const value = at == count ? nullptr : text_.value(members_[first + at]);
            if (!value) out_.null_value();
            else if (masked_ && masked_->record == &record && masked_->field == field.name) mask(value);
            else shape(field.type, value);
        }
        out_.end_object();
        members_.resize(first);
        return end;
    }

    // The items of the list at `p`, each shaped onto `element` without the list around them; returns how many.
    std::size_t items(const Type& element, const char* p) {
        if (*p != '[') malformed();
        std::size_t count = 0;
        text_.items(p, [&](const char* item) {
            ++count;
            return this->element(element, item);
        });
        return count;
    }

private:
    template <class>
    friend class Shaper;

    void string(std::string_view text) {
        if (!out_.string(text)) throw Unwritable{};
    }
    void key(std::string_view name) {
        if (!out_.key(name)) throw Unwritable{};
    }

    std::string_view text(const char* p, const char*& end) {
        if (*p != '"') malformed();
        return text_.string_at(p, end, scratch_);
    }
    Number number_at(const char* p, const char*& end) const {
        if (*p != '-' && (*p < '0' || *p > '9')) malformed();
        end = text_.number_end(p);
        return number({p, static_cast<std::size_t>(end - p)});
    }

    // An object whose keys are data: its members in the byte order of their keys, as a sorted map holds them,
    // each value shaped onto `element`, or kept as it came without one. A key written twice keeps its last value
    // in its sorted place; the values it replaces must fit `element` all the same.
    const char* free_form(const char* p, const Type* element) {
        const std::size_t first = members_.size();
        const char* const end = text_.members(p, members_);
        const auto from = members_.begin() + static_cast<std::ptrdiff_t>(first);
        // Values lie in the text in the order they were written, so among equal keys the last written sorts last.
        const auto by_key = [&](const Member& a, const Member& b) {
            const int order = text_.key(a).compare(text_.key(b));
            return order < 0 || (order == 0 && a.value_at < b.value_at);
        };
        if (!std::is_sorted(from, members_.end(), by_key)) std::sort(from, members_.end(), by_key);
        begin_object(out_, members_.size() - first);
        for (std::size_t i = first; i < members_.size(); ++i) {
            const Member member = members_[i];
            const char* const value = text_.value(member);
            if (i + 1 < members_.size() && text_.key(members_[i + 1]) == text_.key(member)) {
                if (element) check(*element, value);
                continue;
            }
            key(text_.key(member));
            if (element) this->element(*element, value);
            else plain(value);
        }
        out_.end_object();
        members_.resize(first);
        return end;
    }

    // Fails as shaping would when the value at `p` does not fit `type`, writing nothing.
    void check(const Type& type, const char* p) {
        Discard nothing;
        Shaper<Discard>(text_, nothing).element(type, p);
    }

    // A masked field: null, "" and any other text as masked_->shown, once it is known to be text.
    void mask(const char* p) {
        if (*p == 'n') return out_.null_value();
        const char* end = nullptr;
        string(text(p, end).empty() ? std::string_view() : masked_->shown);
    }

    // A value as it came, its objects' keys sorted.
    const char* plain(const char* p) {
        const char* end = nullptr;
        switch (*p) {
        case 'n': out_.null_value(); return p + 4;
        case 't': out_.boolean(true); return p + 4;
        case 'f': out_.boolean(false); return p + 5;
        case '"':
            string(text_.string_at(p, end, scratch_));
            return end;
        case '[':
            begin_array(out_, 0);
            end = text_.items(p, [&](const char* item) { return plain(item); });
            out_.end_array();
            return end;
        case '{':
            return free_form(p, nullptr);
        default: {
            const Number n = number_at(p, end);
            if (n.is == Number::Is::signed_number) out_.number(n.s);
            else if (n.is == Number::Is::unsigned_number) out_.number(n.u);
            else out_.number(n.d);
            return end;
        }
        }
    }

    // A typed list or map holds values of its element type; only an untyped one may hold null.
    const char* element(const Type& element, const char* item) {
        if (*item == 'n' && element.kind != Kind::any) malformed();
        return shape(element, item);
    }

    void url(std::string_view text) {
        if (text.empty()) return out_.null_value();
        auto url = tarnwick::url::Url::try_parse(text);
        if (!url) malformed();
        string(url->href());
    }

    void lenient_url(std::string_view text) {
        if (text.empty()) return out_.null_value();
        if (may_have_scheme(text))
            if (auto url = tarnwick::url::Url::try_parse(text)) return string(url->href());
        std::string rewritten = "ssh://" + std::string(text);
        std::replace(rewritten.begin() + 6, rewritten.end(), ':', '/');
        if (auto url = tarnwick::url::Url::try_parse(rewritten)) return string(url->href());
        out_.null_value();
    }

    void date_time(std::string_view text) {
        auto t = tarnwick::time::parse_rfc3339(text);
        if (!t) malformed();
        string(tarnwick::time::format_rfc3339(*t));
    }

    // scp-like "user@host:path" becomes "ssh://user@host/path"; anything still unparsable reads as absent.
    // False only where an absolute URL cannot parse for want of a scheme (the scp-like "user@host:path"),
    // which spares the parser's failure on every repository answer; anything unusual goes to the parser.
    static bool may_have_scheme(std::string_view text) {
        if (text.find_first_of("\t\n\r") != std::string_view::npos) return true;  // the parser drops these first
        std::size_t i = 0;
        while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
        const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        if (i == text.size() || !alpha(text[i])) return false;
        for (++i; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ':') return true;
            if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
        }
        return false;
    }


    Text& text_;
    Out& out_;
    const Masked* masked_;
    std::vector<Member> members_;  // of the objects being read, innermost last
    std::string scratch_;          // the last string read that came with escapes
};

}  // namespace

std::optional<ordered_json> parse_json(std::string_view answer) {
    const auto json = checked_json(answer);
    if (!json) return std::nullopt;
    Text text(*json);
    std::string scratch;
    const char* end;
    return to_json(text, text.root(), end, scratch);
}

std::optional<ordered_json> shape_answer(const Type& type, std::string_view answer, const Masked* masked) {
    const auto json = checked_json(answer);
    if (!json) return std::nullopt;
    Text text(*json);
    // A bare null is no record or list, even though each of their fields may be null.
    if (*text.root() == 'n' && type.kind != Kind::any) malformed();
    ValueBuilder out;
    Shaper(text, out, masked).shape(type, text.root());
    return out.take();
}

std::optional<std::string> shape_answer_text(const Type& type, std::string_view answer, const Masked* masked) {
    const auto json = checked_json(answer);
    if (!json) return std::nullopt;
    Text text(*json);
    if (*text.root() == 'n' && type.kind != Kind::any) malformed();
    std::string shown;
    tarnwick::PrettyJsonWriter out(shown);
    try {
        Shaper(text, out, masked).shape(type, text.root());
    } catch (const Unwritable&) {
        return tarnwick::pretty_json(*shape_answer(type, answer, masked));  // nlohmann refuses it in its own words
    }
    out.finish();
    return shown;
}

std::optional<std::size_t> shape_items_text(const Type& list, std::string_view answer, tarnwick::PrettyJsonWriter& out) {
    if (list.kind != Kind::list) malformed();
    const auto json = checked_json(answer);
    if (!json) return std::nullopt;
    Text text(*json);
    try {
        return Shaper(text, out).items(*list.element, text.root());
    } catch (const Unwritable&) {
        tarnwick::pretty_json(*shape_answer(list, answer));  // nlohmann refuses it in its own words
        malformed();
    }
}

}  // namespace forgejo
