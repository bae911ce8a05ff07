/*
 * Percent-encodes text in three ways: by one of the URL standard's encode sets, as a path segment
 * that keeps only unreserved ASCII, and as form data where spaces become '+'.
 */
#include "support/url/detail.hpp"
#include "support/url/url.hpp"

namespace tarnwick::url {
namespace detail {
void append_encoded(std::string_view text, EncodeSet set, std::string& out) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (in_set(set, byte))
            append_percent_byte(byte, out);
        else
            out += c;
    }
}

}  // namespace detail

// Every byte except letters, digits, '-', '.', '_' and '~' is encoded, so '/' becomes %2F and each
// byte of a UTF-8 sequence gets its own %XX.
std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += c;
        else
            detail::append_percent_byte(static_cast<unsigned char>(c), out);
    }
    return out;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Unlike encode_path_segment, '*' is kept, '~' is encoded and a space becomes '+'.
        if (detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            detail::append_percent_byte(static_cast<unsigned char>(c), out);
    }
    return out;
}

}  // namespace tarnwick::url
