// Write tiers and transport choice from the serve flags and the environment.
#pragma once

#include <string_view>
#include <utility>

#include "cli.hpp"

namespace tarnwick {

// True when the variable is exactly "1", or "true" in any ASCII letter case; nothing trimmed.
bool env_truthy(const char* name);

// (allow_edit, allow_delete): a flag can only grant; DELETE does not imply EDIT; only global grants both.
std::pair<bool, bool> resolve_policy(const ServeArgs& args);

// MCP_TRANSPORT is "http" in any ASCII letter case.
bool http_transport_selected();

}  // namespace tarnwick
