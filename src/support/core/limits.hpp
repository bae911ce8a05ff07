// What one peer may make us hold: shared by both transports, so a message goes through either or neither.
#pragma once

#include <cstddef>

namespace tarnwick::limits {

// One JSON-RPC message: room for an upload sent as base64 (75 MiB of file is about 100 MiB of text).
inline constexpr std::size_t max_message_bytes = std::size_t{128} * 1024 * 1024;

// One Forgejo answer read whole (not streamed to a file): what a parsed answer and its text may cost.
inline constexpr std::size_t max_answer_bytes = std::size_t{512} * 1024 * 1024;

// Tool calls of one session read but not yet answered: past it the session reads no further call, so a
// client that does not read its answers holds no more than this.
inline constexpr std::size_t max_waiting_calls = 64;

}  // namespace tarnwick::limits
