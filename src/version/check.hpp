// `version check`: is a newer build than this one published in the built-in registry?
#pragma once

#include <string>

#include "version/registry.hpp"

namespace tarnwick::version::check {

// The lines printed for a freshness outcome, each ended by a line feed.
std::string describe(const std::string& url, const RemoteFreshness& freshness);

void run();

}  // namespace tarnwick::version::check
