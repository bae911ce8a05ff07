/*
 * Glibc-only allocator tuning: large blocks get their own mapped pages, and cached free memory can
 * be handed back; elsewhere both calls do nothing.
 */
#include "support/platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::platform {

void give_back_large_blocks() {
#if defined(__GLIBC__)
    // Each allocation of 256 KiB or more is mapped on its own, so freeing it returns its pages at
    // once.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // Zero asks trim to keep no spare padding at the top of the heap.
    malloc_trim(0);
#endif
}

}  // namespace tarnwick::platform
