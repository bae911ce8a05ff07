// How deep outside JSON may nest: deeper input is refused rather than walked.
#pragma once

#include <cstddef>

namespace tarnwick {
inline constexpr std::size_t max_json_depth = 128;
}  // namespace tarnwick
