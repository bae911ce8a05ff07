#include "forgejo/shape.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "support/core/error.hpp"
#include "support/core/json_depth.hpp"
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

// Builds the document bottom-up. The values of every open container wait in one flat stack and move
// into their container when it closes, so no object grows (and copies its const keys) member by member.
class Builder {
public:
    std::optional<ordered_json> root;

    void open(bool object) { frames_.push_back({object, entries_.size(), {}}); }
    void key(std::string k) { frames_.back().key = std::move(k); }
    void close() {
        const Frame frame = std::move(frames_.back());
        frames_.pop_back();
        const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(frame.first);
        ordered_json done;
        if (frame.object) {
            const std::size_t kept = drop_repeated_keys(frame.first);
            done = ordered_json::object();
            auto& members = done.get_ref<ordered_json::object_t&>();
            members.reserve(kept);
            for (auto e = first; e != entries_.end(); ++e)
                if (!e->repeated) members.emplace_back(std::move(e->key), std::move(e->value));
        } else {
            done = ordered_json::array();
            auto& items = done.get_ref<ordered_json::array_t&>();
            items.reserve(entries_.size() - frame.first);
            for (auto e = first; e != entries_.end(); ++e) items.push_back(std::move(e->value));
        }
        entries_.erase(first, entries_.end());
        add(std::move(done));
    }
    void add(ordered_json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return;
        }
        entries_.push_back({std::move(frames_.back().key), std::move(v), false});
    }

private:
    struct Entry { std::string key; ordered_json value; bool repeated; };  // key stays empty inside arrays
    struct Frame { bool object; std::size_t first; std::string key; };  // first: its first entry in entries_

    // A repeated key keeps its first place with a discarded value, and its later members go; returns how
    // many members stay.
    std::size_t drop_repeated_keys(std::size_t first) {
        const std::size_t count = entries_.size() - first;
        std::size_t kept = count;
        const auto repeat = [&](std::size_t earlier, std::size_t later) {
            entries_[earlier].value = ordered_json(ordered_json::value_t::discarded);
            entries_[later].repeated = true;
            --kept;
        };
        if (count <= few_members) {
            for (std::size_t i = first + 1; i < entries_.size(); ++i) {
                for (std::size_t j = first; j < i; ++j) {
                    if (!entries_[j].repeated && entries_[j].key == entries_[i].key) {
                        repeat(j, i);
                        break;
                    }
                }
            }
            return kept;
        }
        keys_.reset(count);
        const auto key_at = [&](std::size_t i) { return std::string_view(entries_[i].key); };
        for (std::size_t i = first; i < entries_.size(); ++i)
            if (auto earlier = keys_.insert(entries_[i].key, i, key_at)) repeat(*earlier, i);
        return kept;
    }

    std::vector<Frame> frames_;
    std::vector<Entry> entries_;
    KeyTable keys_;
};

// A number from its text, typed as nlohmann types it: integers that fit stay integers (unsigned unless
// negative), anything else is a float read as strtod reads it.
ordered_json number(const std::string& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
        const char* end = text.data() + text.size();
        if (text.front() == '-') {
            std::int64_t v = 0;
            if (auto [p, ec] = std::from_chars(text.data(), end, v); ec == std::errc() && p == end) return v;
        } else {
            std::uint64_t v = 0;
            if (auto [p, ec] = std::from_chars(text.data(), end, v); ec == std::errc() && p == end) return v;
        }
    }
    return std::strtod(text.c_str(), nullptr);
}

// The parser's events fed to the builder; pieces of a text the parser hands over in parts are joined first.
struct Handler {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    Builder builder;
    std::string part;

    std::string whole(string_view last) {
        if (part.empty()) return std::string(last.data(), last.size());
        part.append(last.data(), last.size());
        return std::exchange(part, {});
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { builder.open(true); return true; }
    bool on_object_end(std::size_t, error_code&) { builder.close(); return true; }
    bool on_array_begin(error_code&) { builder.open(false); return true; }
    bool on_array_end(std::size_t, error_code&) { builder.close(); return true; }
    bool on_key_part(string_view s, std::size_t, error_code&) { part.append(s.data(), s.size()); return true; }
    bool on_key(string_view s, std::size_t, error_code&) { builder.key(whole(s)); return true; }
    bool on_string_part(string_view s, std::size_t, error_code&) { part.append(s.data(), s.size()); return true; }
    bool on_string(string_view s, std::size_t, error_code&) { builder.add(whole(s)); return true; }
    bool on_number_part(string_view s, error_code&) { part.append(s.data(), s.size()); return true; }
    bool on_int64(std::int64_t, string_view s, error_code&) { builder.add(number(whole(s))); return true; }
    bool on_uint64(std::uint64_t, string_view s, error_code&) { builder.add(number(whole(s))); return true; }
    bool on_double(double, string_view s, error_code&) { builder.add(number(whole(s))); return true; }
    bool on_bool(bool v, error_code&) { builder.add(v); return true; }
    bool on_null(error_code&) { builder.add(nullptr); return true; }
    bool on_comment_part(string_view, error_code&) { return false; }
    bool on_comment(string_view, error_code&) { return false; }
};

void require_plain(const ordered_json& v) {
    if (v.is_discarded()) malformed();
    if (v.is_structured()) {
        for (const auto& item : v) require_plain(item);
    }
}

ordered_json shape_url(const ordered_json& v) {
    if (!v.is_string()) malformed();
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty()) return nullptr;
    auto url = tarnwick::url::Url::try_parse(text);
    if (!url) malformed();
    return url->href();
}

// scp-like "user@host:path" becomes "ssh://user@host/path"; anything still unparsable reads as absent.
// False only where an absolute URL cannot parse for want of a scheme (the scp-like "user@host:path"),
// which spares the parser's failure on every repository answer; anything unusual goes to the parser.
bool may_have_scheme(std::string_view text) {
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

ordered_json shape_lenient_url(const ordered_json& v) {
    if (!v.is_string()) malformed();
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty()) return nullptr;
    if (may_have_scheme(text))
        if (auto url = tarnwick::url::Url::try_parse(text)) return url->href();
    std::string rewritten = "ssh://" + text;
    std::replace(rewritten.begin() + 6, rewritten.end(), ':', '/');
    if (auto url = tarnwick::url::Url::try_parse(rewritten)) return url->href();
    return nullptr;
}

ordered_json shape_date_time(const ordered_json& v) {
    if (!v.is_string()) malformed();
    auto t = tarnwick::time::parse_rfc3339(v.get_ref<const std::string&>());
    if (!t) malformed();
    return tarnwick::time::format_rfc3339(*t);
}

// A typed list or map holds values of its element type; only an untyped one may hold null.
ordered_json shape_element(const Type& element, ordered_json item) {
    if (item.is_null() && element.kind != Kind::any) malformed();
    return shape(element, std::move(item));
}

}  // namespace

std::optional<ordered_json> parse_json(std::string_view text) {
    static constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.starts_with(byte_order_mark)) text.remove_prefix(byte_order_mark.size());
    boost::json::parse_options options;
    options.max_depth = tarnwick::max_json_depth;
    boost::json::basic_parser<Handler> parser(options);
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;
    return std::move(parser.handler().builder.root);
}

ordered_json shape(const Record& record, ordered_json value) {
    if (!value.is_object()) malformed();
    auto& given = value.get_ref<ordered_json::object_t&>();
    auto* const member = given.data();
    const auto key_at = [member](std::size_t i) { return std::string_view(member[i].first); };
    KeyTable keys;
    if (given.size() > few_members) {
        keys.reset(given.size());
        for (std::size_t i = 0; i < given.size(); ++i) keys.insert(member[i].first, i, key_at);
    }
    const auto find = [&](std::string_view name) -> ordered_json* {
        if (given.size() > few_members) {
            const auto at = keys.find(name, key_at);
            return at ? &member[*at].second : nullptr;
        }
        for (auto& [key, member] : given)
            if (key == name) return &member;
        return nullptr;
    };
    ordered_json out = ordered_json::object();
    // Declared fields are unique, so members go straight to the back without a search.
    auto& members = out.get_ref<ordered_json::object_t&>();
    members.reserve(record.fields.size());
    for (const Field& field : record.fields) {
        ordered_json* found = find(field.name);
        members.emplace_back(std::string(field.name), found ? shape(field.type, std::move(*found)) : ordered_json(nullptr));
    }
    return out;
}

ordered_json shape(const Type& type, ordered_json value) {
    if (value.is_discarded()) malformed();
    if (value.is_null()) return nullptr;
    switch (type.kind) {
    case Kind::text:
        if (!value.is_string()) malformed();
        return value;
    case Kind::integer:
        if (!value.is_number_integer()) malformed();
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t{INT64_MAX}) malformed();
        return value;
    case Kind::number:
        if (!value.is_number()) malformed();
        return value;
    case Kind::boolean:
        if (!value.is_boolean()) malformed();
        return value;
    case Kind::date_time:
        return shape_date_time(value);
    case Kind::url:
        return shape_url(value);
    case Kind::lenient_url:
        return shape_lenient_url(value);
    case Kind::enumeration: {
        if (!value.is_string()) malformed();
        const auto& word = value.get_ref<const std::string&>();
        if (std::find(type.words.begin(), type.words.end(), word) == type.words.end()) malformed();
        return value;
    }
    case Kind::record:
        return shape(*type.record, std::move(value));
    case Kind::list: {
        if (!value.is_array()) malformed();
        auto& given = value.get_ref<ordered_json::array_t&>();
        ordered_json out = ordered_json::array();
        auto& items = out.get_ref<ordered_json::array_t&>();
        items.reserve(given.size());
        for (auto& item : given) items.push_back(shape_element(*type.element, std::move(item)));
        return out;
    }
    case Kind::map: {
        if (!value.is_object()) malformed();
        // A repeated key carries a discarded value, which fails, so the keys that arrive are unique.
        auto& given = value.get_ref<ordered_json::object_t&>();
        ordered_json out = ordered_json::object();
        auto& members = out.get_ref<ordered_json::object_t&>();
        members.reserve(given.size());
        for (auto& [key, item] : given) members.emplace_back(key, shape_element(*type.element, std::move(item)));
        return out;
    }
    case Kind::any:
        require_plain(value);
        return value;
    }
    malformed();
}

}  // namespace forgejo
