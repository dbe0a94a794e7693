#pragma once
// The process's own memory: the allocator's arenas, and the free memory it
// keeps once start-up is over.
namespace halvix::platform::memory {

// Lets the allocator keep at most `count` arenas, however many threads
// allocate (each arena holds on to memory of its own). Call before the
// threads start.
void limit_arenas(int count);

// Gives the allocator's free memory (what start-up allocated and freed) back
// to the system. Nothing changes for the program.
void release_idle_memory();

}  // namespace halvix::platform::memory
