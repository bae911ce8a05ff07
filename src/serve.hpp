#pragma once
#include "cli.hpp"

namespace tarnwick {
// The `serve` command: logging, tiers, server object, "write policy", then the chosen transport.
void serve(const ServeArgs& args);
}  // namespace tarnwick
