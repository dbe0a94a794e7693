#pragma once
// Running a piece of work on a thread with a stack of a given size, waiting for it.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace halvix::platform::stack_thread {

// Runs `work` on a new thread with a stack of `stack_bytes` (named `name`, cut
// to the 15 bytes the system keeps) and waits for it to end. An error text when
// the thread cannot be created; `work` has then not run.
std::expected<void, std::string> run(std::size_t stack_bytes, const std::string& name,
                                     const std::function<void()>& work);

}  // namespace halvix::platform::stack_thread
