// What one peer may make us hold: shared by both transports, so a message goes through either or neither.
#pragma once

#include <cstddef>

namespace tarnwick::limits {

// One JSON-RPC message: room for an upload sent as base64 (75 MiB of file is about 100 MiB of text).
inline constexpr std::size_t max_message_bytes = std::size_t{128} * 1024 * 1024;

// One Forgejo answer read whole (not streamed to a file): what a parsed answer and its text may cost.
inline constexpr std::size_t max_answer_bytes = std::size_t{512} * 1024 * 1024;

}  // namespace tarnwick::limits
