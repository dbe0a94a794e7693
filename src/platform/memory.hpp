#pragma once
// The process's own memory: the allocator's arenas, and what stays resident
// once start-up is over.
namespace halvix::platform::memory {

// Lets the allocator keep at most `count` arenas, however many threads
// allocate (each arena holds on to memory of its own). Call before the
// threads start.
void limit_arenas(int count);

// Gives the allocator's free memory back to the system and lets the kernel
// take back the pages of this process's executable (code and read-only data:
// what start-up ran); pages used again are read back in on their next use.
// Nothing changes for the program; only memory it is not using is freed.
void release_idle_memory();

}  // namespace halvix::platform::memory
