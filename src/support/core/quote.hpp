// A text as it is shown in messages and log fields: between double quotes, with escapes.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {
std::string quoted(std::string_view text);
}  // namespace tarnwick
