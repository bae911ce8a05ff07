/*
 * Builds the user agent text once and checks that a header value holds no control bytes other than
 * the tab.
 */
#include "support/net/client_headers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "support/core/texts/forgejo_client.hpp"
#include "tarnwick/build_info.hpp"

namespace tarnwick::net {

namespace txt = texts::forgejo_client;

std::string client_user_agent() {
    static const std::string agent = fmt::format(txt::user_agent, build::kel_website);  // both fixed at build time
    return agent;
}

Header user_agent_header() { return {std::string(txt::user_agent_header), client_user_agent()}; }

bool header_value_allowed(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes below 0x20 except tab, and DEL, are refused; e.g. "a\tb" passes and "a\nb" fails.
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

}  // namespace tarnwick::net
