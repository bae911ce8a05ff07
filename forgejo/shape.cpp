#include "forgejo/shape.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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
class Builder : public nlohmann::json_sax<ordered_json> {
public:
    std::optional<ordered_json> root;

    bool null() override { return add(nullptr); }
    bool boolean(bool v) override { return add(v); }
    bool number_integer(number_integer_t v) override { return add(v); }
    bool number_unsigned(number_unsigned_t v) override { return add(v); }
    bool number_float(number_float_t v, const string_t&) override { return add(v); }
    bool string(string_t& v) override { return add(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool key(string_t& k) override { frames_.back().key = std::move(k); return true; }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Entry { std::string key; ordered_json value; };  // key stays empty inside arrays
    struct Frame { bool object; std::size_t first; std::string key; };  // first: its first entry in entries_

    bool open(bool object) {
        if (frames_.size() >= tarnwick::max_json_depth) return false;  // refused before anything recurses over it
        frames_.push_back({object, entries_.size(), {}});
        return true;
    }
    bool close() {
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
        return add(std::move(done));
    }
    bool add(ordered_json v) {
        if (frames_.empty()) {
            root = std::move(v);
            return true;
        }
        Frame& top = frames_.back();
        if (top.object) {
            for (auto e = entries_.begin() + static_cast<std::ptrdiff_t>(top.first); e != entries_.end(); ++e) {
                if (e->key == top.key) {
                    e->value = ordered_json(ordered_json::value_t::discarded);  // a repeated key keeps its first place
                    return true;
                }
            }
        }
        entries_.push_back({std::move(top.key), std::move(v)});
        return true;
    }

    std::vector<Frame> frames_;
    std::vector<Entry> entries_;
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
    Builder builder;
    bool ok = false;
    try {
        ok = ordered_json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // the parser reports some faults by throwing; both mean "not JSON"
    }
    if (!ok) return std::nullopt;
    return std::move(builder.root);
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
