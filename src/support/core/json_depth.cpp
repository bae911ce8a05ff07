#include "support/core/json_depth.hpp"

namespace tarnwick {
namespace {

using nlohmann::json;

// nlohmann's own DOM builder, with the depth counted as containers open; refusing one stops the parse.
class BoundedBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit BoundedBuilder(json& root) : dom_(root, /*allow_exceptions=*/false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return ++depth_ <= max_json_depth && dom_.start_object(n); }
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) { return ++depth_ <= max_json_depth && dom_.start_array(n); }
    bool end_array() { --depth_; return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }
    bool is_errored() const { return dom_.is_errored(); }

private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
};

}  // namespace

json parse_json_bounded(std::string_view text) {
    json root;
    BoundedBuilder builder(root);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
    } catch (const json::exception&) {
        ok = false;  // a few faults are thrown rather than reported; both mean "not JSON"
    }
    if (!ok || builder.is_errored()) return json(json::value_t::discarded);
    return root;
}

}  // namespace tarnwick
