#include "forgejo/shape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
#include "support/core/json_text.hpp"
#include "support/core/texts/forgejo_client.hpp"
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

// A parsed document held flat: every value is a node, and the members of an object (or the items of an
// array) are consecutive nodes. Strings and keys are read where they lie in the parsed text, or, when they
// came with escapes, in the document's own text. Nothing in it is allocated value by value, and shaping reads
// it where it lies; it is never moved, so that the views into its text stay good.
struct Node {
    enum class Is : std::uint8_t { null, boolean, signed_number, unsigned_number, real_number, string, object, array,
                                   discarded };
    Is is = Is::null;
    bool truth = false;     // a boolean's value
    bool repeated = false;  // while its object is open: a later member under a key that object already has
    const char* key = nullptr;  // a member's key
    std::size_t key_size = 0;
    union {
        const char* chars;  // a string's bytes
        std::size_t first;  // a container's first child in the nodes
    } where{};
    std::size_t size = 0;  // a string's bytes, a container's children
    union {
        std::int64_t s;
        std::uint64_t u;
        double d;
    } number{};
};

struct Document {
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    Node root;
    std::vector<Node> nodes;
    std::string text;  // the strings and keys that came with escapes, unescaped

    std::string_view string(const Node& n) const noexcept { return {n.where.chars, n.size}; }
    std::string_view key(const Node& n) const noexcept { return {n.key, n.key_size}; }
    std::span<const Node> children(const Node& n) const noexcept { return {nodes.data() + n.where.first, n.size}; }
};

// Builds the document bottom-up. The children of every open container wait in one flat stack and go to
// the document together when it closes.
class Builder {
public:
    explicit Builder(Document& doc) : doc_(doc) { pending_.reserve(64); }

    void open(bool object) { frames_.push_back({object, pending_.size(), {}}); }
    void key(std::string_view name) { frames_.back().key = name; }
    void close() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        const bool repeats = frame.object && drop_repeated_keys(frame.first);
        Node done;
        done.is = frame.object ? Node::Is::object : Node::Is::array;
        done.where.first = doc_.nodes.size();
        const auto children = pending_.begin() + static_cast<std::ptrdiff_t>(frame.first);
        if (!repeats) {
            doc_.nodes.insert(doc_.nodes.end(), children, pending_.end());
        } else {
            std::copy_if(children, pending_.end(), std::back_inserter(doc_.nodes),
                         [](const Node& n) { return !n.repeated; });
        }
        done.size = doc_.nodes.size() - done.where.first;
        pending_.resize(frame.first);
        add(done);
    }
    void add(Node n) {
        if (frames_.empty()) {
            doc_.root = n;
            return;
        }
        n.key = frames_.back().key.data();
        n.key_size = frames_.back().key.size();
        pending_.push_back(n);
    }

private:
    struct Frame { bool object; std::size_t first; std::string_view key; };  // first: in pending_

    // A repeated key keeps its first place with a discarded value, and its later members go; true when a key
    // repeats.
    bool drop_repeated_keys(std::size_t first) {
        const std::size_t count = pending_.size() - first;
        bool any = false;
        const auto repeat = [&](std::size_t earlier, std::size_t later) {
            pending_[earlier].is = Node::Is::discarded;
            pending_[later].repeated = true;
            any = true;
        };
        const auto key_at = [&](std::size_t i) { return doc_.key(pending_[i]); };
        if (count <= few_members) {
            for (std::size_t i = first + 1; i < pending_.size(); ++i) {
                for (std::size_t j = first; j < i; ++j) {
                    if (!pending_[j].repeated && key_at(j) == key_at(i)) {
                        repeat(j, i);
                        break;
                    }
                }
            }
            return any;
        }
        keys_.reset(count);
        for (std::size_t i = first; i < pending_.size(); ++i)
            if (auto earlier = keys_.insert(key_at(i), i, key_at)) repeat(*earlier, i);
        return any;
    }

    Document& doc_;
    std::vector<Frame> frames_;
    std::vector<Node> pending_;
    KeyTable keys_;
};

// A number from its text, typed as nlohmann types it: integers that fit stay integers (unsigned unless
// negative), anything else is a float read as strtod reads it.
Node number(std::string_view text) {
    Node n;
    if (text.find_first_of(".eE") == std::string_view::npos) {
        const char* end = text.data() + text.size();
        if (text.front() == '-') {
            if (auto [p, ec] = std::from_chars(text.data(), end, n.number.s); ec == std::errc() && p == end) {
                n.is = Node::Is::signed_number;
                return n;
            }
        } else {
            if (auto [p, ec] = std::from_chars(text.data(), end, n.number.u); ec == std::errc() && p == end) {
                n.is = Node::Is::unsigned_number;
                return n;
            }
        }
    }
    n.is = Node::Is::real_number;
    n.number.d = std::strtod(std::string(text).c_str(), nullptr);
    return n;
}

// The parser's events fed to the builder; a text the parser hands over in parts is gathered in the
// document's text, a number's parts aside.
struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    static constexpr std::size_t none = std::size_t(-1);

    Handler(Document& d, std::string_view parsed) : doc(d), builder(d), input(parsed) {}

    Document& doc;
    Builder builder;
    std::string_view input;      // the text being parsed
    std::size_t part_at = none;  // where the text now gathered starts
    std::string number_part;

    void gather(string_view s) {
        if (doc.text.capacity() < input.size()) doc.text.reserve(input.size());  // before any view into it
        if (part_at == none) part_at = doc.text.size();
        doc.text.append(s.data(), s.size());
    }
    // The whole text ending with `last`: the parsed text itself when it came in one piece without escapes,
    // else gathered in the document's text, which has room for all of the parsed text and so never moves.
    std::string_view whole(string_view last) {
        const std::less<const char*> before;
        if (part_at == none && !before(last.data(), input.data()) &&
            !before(input.data() + input.size(), last.data() + last.size()))
            return {last.data(), last.size()};
        gather(last);
        const std::size_t at = std::exchange(part_at, none);
        return {doc.text.data() + at, doc.text.size() - at};
    }
    Node whole_number(string_view last) {
        if (number_part.empty()) return number({last.data(), last.size()});
        number_part.append(last.data(), last.size());
        return number(std::exchange(number_part, {}));
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { builder.open(true); return true; }
    bool on_object_end(std::size_t, error_code&) { builder.close(); return true; }
    bool on_array_begin(error_code&) { builder.open(false); return true; }
    bool on_array_end(std::size_t, error_code&) { builder.close(); return true; }
    bool on_key_part(string_view s, std::size_t, error_code&) { gather(s); return true; }
    bool on_key(string_view s, std::size_t, error_code&) {
        builder.key(whole(s));
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) { gather(s); return true; }
    bool on_string(string_view s, std::size_t, error_code&) {
        Node n;
        n.is = Node::Is::string;
        const std::string_view text = whole(s);
        n.where.chars = text.data();
        n.size = text.size();
        builder.add(n);
        return true;
    }
    bool on_number_part(string_view s, error_code&) { number_part.append(s.data(), s.size()); return true; }
    bool on_int64(std::int64_t, string_view s, error_code&) { builder.add(whole_number(s)); return true; }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { builder.add(whole_number(s)); return true; }
    bool on_double(double, string_view s, error_code&) { builder.add(whole_number(s)); return true; }
    bool on_bool(bool v, error_code&) {
        Node n;
        n.is = Node::Is::boolean;
        n.truth = v;
        builder.add(n);
        return true;
    }
    bool on_null(error_code&) { builder.add(Node{}); return true; }
    bool on_comment_part(string_view, error_code&) { return false; }
    bool on_comment(string_view, error_code&) { return false; }
};

// The document of one JSON text (UTF-8, nothing after it); false when it is not JSON or nested deeper
// than max_json_depth.
bool parse_into(Document& doc, std::string_view text) {
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    doc.nodes.reserve(text.size() / 12 + 16);
    boost::json::parse_options options;
    options.max_depth = tarnwick::max_json_depth;
    boost::json::basic_parser<Handler> parser(options, doc, text);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    return !ec && used == text.size() && parser.done();
}

// The value nlohmann would hold for a node; a repeated key's discarded value stays discarded.
ordered_json to_json(const Document& doc, const Node& n) {
    switch (n.is) {
    case Node::Is::null: return nullptr;
    case Node::Is::boolean: return n.truth;
    case Node::Is::signed_number: return n.number.s;
    case Node::Is::unsigned_number: return n.number.u;
    case Node::Is::real_number: return n.number.d;
    case Node::Is::string: return std::string(doc.string(n));
    case Node::Is::discarded: return ordered_json(ordered_json::value_t::discarded);
    case Node::Is::array: {
        ordered_json out = ordered_json::array();
        auto& items = out.get_ref<ordered_json::array_t&>();
        items.reserve(n.size);
        for (const Node& item : doc.children(n)) items.push_back(to_json(doc, item));
        return out;
    }
    case Node::Is::object: {
        ordered_json out = ordered_json::object();
        auto& members = out.get_ref<ordered_json::object_t&>();
        members.reserve(n.size);
        for (const Node& member : doc.children(n)) members.emplace_back(std::string(doc.key(member)), to_json(doc, member));
        return out;
    }
    }
    return nullptr;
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

// A string the pretty writer refuses: never one of a parsed answer, whose strings are checked UTF-8.
struct Unwritable {};

// Shapes nodes of one document onto generated types, giving the result value by value to `Out`: the
// ValueBuilder, or the pretty writer of the tool's text.
template <class Out>
class Shaper {
public:
    Shaper(const Document& doc, Out& out) : doc_(doc), out_(out) {}

    void shape(const Type& type, const Node& value) {
        if (value.is == Node::Is::discarded) malformed();
        if (value.is == Node::Is::null) return out_.null_value();
        switch (type.kind) {
        case Kind::text:
            return string(text(value));
        case Kind::integer:
            if (value.is == Node::Is::signed_number) return out_.number(value.number.s);
            if (value.is != Node::Is::unsigned_number || value.number.u > std::uint64_t{INT64_MAX}) malformed();
            return out_.number(value.number.u);
        case Kind::number:
            if (value.is == Node::Is::signed_number) return out_.number(value.number.s);
            if (value.is == Node::Is::unsigned_number) return out_.number(value.number.u);
            if (value.is != Node::Is::real_number) malformed();
            return out_.number(value.number.d);
        case Kind::boolean:
            if (value.is != Node::Is::boolean) malformed();
            return out_.boolean(value.truth);
        case Kind::date_time:
            return date_time(text(value));
        case Kind::url:
            return url(text(value));
        case Kind::lenient_url:
            return lenient_url(text(value));
        case Kind::enumeration: {
            const std::string_view word = text(value);
            if (std::find(type.words.begin(), type.words.end(), word) == type.words.end()) malformed();
            return string(word);
        }
        case Kind::record:
            return record(*type.record, value);
        case Kind::list: {
            if (value.is != Node::Is::array) malformed();
            begin_array(out_, value.size);
            for (const Node& item : doc_.children(value)) element(*type.element, item);
            return out_.end_array();
        }
        case Kind::map: {
            if (value.is != Node::Is::object) malformed();
            // A repeated key carries a discarded value, which fails, so the keys that arrive are unique.
            begin_object(out_, value.size);
            for (const Node& item : doc_.children(value)) {
                key(doc_.key(item));
                element(*type.element, item);
            }
            return out_.end_object();
        }
        case Kind::any:
            require_plain(value);
            return plain(value);
        }
        malformed();
    }

    void record(const Record& record, const Node& value) {
        if (value.is != Node::Is::object) malformed();
        const std::span<const Node> given = doc_.children(value);
        const auto key_at = [&](std::size_t i) { return doc_.key(given[i]); };
        KeyTable keys;
        if (given.size() > few_members) {
            keys.reset(given.size());
            for (std::size_t i = 0; i < given.size(); ++i) keys.insert(key_at(i), i, key_at);
        }
        const auto find = [&](std::string_view name) -> const Node* {
            if (given.size() > few_members) {
                const auto at = keys.find(name, key_at);
                return at ? &given[*at] : nullptr;
            }
            for (const Node& member : given)
                if (doc_.key(member) == name) return &member;
            return nullptr;
        };
        begin_object(out_, record.fields.size());
        for (const Field& field : record.fields) {
            key(field.name);
            if (const Node* found = find(field.name)) shape(field.type, *found);
            else out_.null_value();
        }
        out_.end_object();
    }

private:
    void string(std::string_view text) {
        if (!out_.string(text)) throw Unwritable{};
    }
    void key(std::string_view name) {
        if (!out_.key(name)) throw Unwritable{};
    }

    std::string_view text(const Node& value) const {
        if (value.is != Node::Is::string) malformed();
        return doc_.string(value);
    }

    void require_plain(const Node& value) const {
        if (value.is == Node::Is::discarded) malformed();
        if (value.is == Node::Is::object || value.is == Node::Is::array) {
            for (const Node& child : doc_.children(value)) require_plain(child);
        }
    }

    // A node as it came, as parse_json would hold it.
    void plain(const Node& n) {
        switch (n.is) {
        case Node::Is::null: return out_.null_value();
        case Node::Is::boolean: return out_.boolean(n.truth);
        case Node::Is::signed_number: return out_.number(n.number.s);
        case Node::Is::unsigned_number: return out_.number(n.number.u);
        case Node::Is::real_number: return out_.number(n.number.d);
        case Node::Is::string: return string(doc_.string(n));
        case Node::Is::discarded: malformed();
        case Node::Is::array:
            begin_array(out_, n.size);
            for (const Node& item : doc_.children(n)) plain(item);
            return out_.end_array();
        case Node::Is::object:
            begin_object(out_, n.size);
            for (const Node& member : doc_.children(n)) {
                key(doc_.key(member));
                plain(member);
            }
            return out_.end_object();
        }
    }

    // A typed list or map holds values of its element type; only an untyped one may hold null.
    void element(const Type& element, const Node& item) {
        if (item.is == Node::Is::null && element.kind != Kind::any) malformed();
        shape(element, item);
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

    const Document& doc_;
    Out& out_;
};

// The document of an answer, parsed; false when it is not JSON. A bare null is refused unless `type` is any.
bool parse_answer(Document& doc, const Type& type, std::string_view text) {
    if (!parse_into(doc, text)) return false;
    // A bare null is no record or list, even though each of their fields may be null.
    if (doc.root.is == Node::Is::null && type.kind != Kind::any) malformed();
    return true;
}

}  // namespace

std::optional<ordered_json> parse_json(std::string_view text) {
    Document doc;
    if (!parse_into(doc, text)) return std::nullopt;
    return to_json(doc, doc.root);
}

std::optional<ordered_json> shape_answer(const Type& type, std::string_view text) {
    Document doc;
    if (!parse_answer(doc, type, text)) return std::nullopt;
    ValueBuilder out;
    Shaper(doc, out).shape(type, doc.root);
    return out.take();
}

std::optional<std::string> shape_answer_text(const Type& type, std::string_view text) {
    Document doc;
    if (!parse_answer(doc, type, text)) return std::nullopt;
    std::string shown;
    tarnwick::PrettyJsonWriter out(shown);
    try {
        Shaper(doc, out).shape(type, doc.root);
    } catch (const Unwritable&) {
        return tarnwick::pretty_json(*shape_answer(type, text));  // nlohmann refuses it in its own words
    }
    out.finish();
    return shown;
}

}  // namespace forgejo
