#include "forgejo/shape.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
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
            done = ordered_json::object();
            auto& members = done.get_ref<ordered_json::object_t&>();
            members.reserve(entries_.size() - frame.first);
            for (auto e = first; e != entries_.end(); ++e) members.emplace_back(std::move(e->key), std::move(e->value));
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
        Frame& top = frames_.back();
        if (top.object) {
            for (auto e = entries_.begin() + static_cast<std::ptrdiff_t>(top.first); e != entries_.end(); ++e) {
                if (e->key == top.key) {
                    e->value = ordered_json(ordered_json::value_t::discarded);  // a repeated key keeps its first place
                    return;
                }
            }
        }
        entries_.push_back({std::move(top.key), std::move(v)});
    }

private:
    struct Entry { std::string key; ordered_json value; };  // key stays empty inside arrays
    struct Frame { bool object; std::size_t first; std::string key; };  // first: its first entry in entries_

    std::vector<Frame> frames_;
    std::vector<Entry> entries_;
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
ordered_json shape_element(const Type& element, const ordered_json& item) {
    if (item.is_null() && element.kind != Kind::any) malformed();
    return shape(element, item);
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

ordered_json shape(const Record& record, const ordered_json& value) {
    if (!value.is_object()) malformed();
    ordered_json out = ordered_json::object();
    // Declared fields are unique, so members go straight to the back without a search.
    auto& members = out.get_ref<ordered_json::object_t&>();
    members.reserve(record.fields.size());
    for (const Field& field : record.fields) {
        auto found = value.find(field.name);
        members.emplace_back(std::string(field.name),
                             found == value.end() ? ordered_json(nullptr) : shape(field.type, *found));
    }
    return out;
}

ordered_json shape(const Type& type, const ordered_json& value) {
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
        return shape(*type.record, value);
    case Kind::list: {
        if (!value.is_array()) malformed();
        ordered_json out = ordered_json::array();
        for (const auto& item : value) out.push_back(shape_element(*type.element, item));
        return out;
    }
    case Kind::map: {
        if (!value.is_object()) malformed();
        ordered_json out = ordered_json::object();
        for (const auto& [key, item] : value.items()) out[key] = shape_element(*type.element, item);
        return out;
    }
    case Kind::any:
        require_plain(value);
        return value;
    }
    malformed();
}

}  // namespace forgejo
