// What every request of the Forgejo client and of the attachment download carries: one user agent, and a
// token only when it can travel in a header.
#pragma once

#include <string>
#include <string_view>

#include "support/net/http_client.hpp"

namespace tarnwick::net {

// "kel-client/0.8.1 (" + the companion tool's web address + ")"
std::string client_user_agent();
Header user_agent_header();

// No control bytes but the tab; bytes from 128 up pass, as HTTP allows them in field values.
bool header_value_allowed(std::string_view value) noexcept;

}  // namespace tarnwick::net
