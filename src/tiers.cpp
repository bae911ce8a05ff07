#include "tiers.hpp"

#include <cstdlib>
#include <cstring>

namespace tarnwick {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

const char* utf8_env(const char* name) {
    const char* value = std::getenv(name);
    return value && valid_utf8(value) ? value : nullptr;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) len = 1, cp = c;
        else if ((c >> 5) == 0x6) len = 2, cp = c & 0x1F;
        else if ((c >> 4) == 0xE) len = 3, cp = c & 0x0F;
        else if ((c >> 3) == 0x1E) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool env_truthy(const char* name) {
    const char* value = utf8_env(name);
    if (!value) return false;
    std::string_view v = value;
    return v == "1" || ascii_iequals(v, "true");
}

std::pair<bool, bool> resolve_policy(const ServeArgs& args) {
    const bool edit = args.allow_edit || env_truthy("MCP_ALLOW_EDIT");
    const bool del = args.allow_delete || env_truthy("MCP_ALLOW_DELETE");
    const bool global = args.allow_global_write || env_truthy("MCP_ALLOW_GLOBAL_WRITE");
    return {edit || global, del || global};
}

bool http_transport_selected() {
    const char* value = utf8_env("MCP_TRANSPORT");
    return value && ascii_iequals(value, "http");
}

}  // namespace tarnwick
