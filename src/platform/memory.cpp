/*
 * Tunes glibc's allocator; the return values of both calls are discarded.
 */
#include "platform/memory.hpp"

#include <malloc.h>

namespace halvix::platform::memory {

void limit_arenas(int count) { (void)::mallopt(M_ARENA_MAX, count); }

void release_idle_memory() { (void)::malloc_trim(0); }

}  // namespace halvix::platform::memory
