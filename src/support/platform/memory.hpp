// Handing memory back to the system once a large message or answer is done with.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

// A message or answer at least this large gives its memory back when its call ends.
inline constexpr std::size_t large_message_bytes = 1024 * 1024;

// Returns what the allocator keeps cached but no longer uses.
void release_free_memory();

// Large blocks get pages of their own, given back as each is freed: without this the allocator
// learns to keep tens of megabytes per thread after a few large messages.
void give_back_large_blocks();

}  // namespace tarnwick::platform
