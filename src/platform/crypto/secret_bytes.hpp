#pragma once
// Handling secret bytes in memory: wiping that the compiler cannot drop, and
// comparison in time independent of where the bytes differ.
#include <cstddef>

namespace halvix::platform::crypto {

void secure_zero(void* data, std::size_t size) noexcept;

// Whether the `size` bytes at `a` and `b` are equal.
bool constant_time_equal(const void* a, const void* b, std::size_t size) noexcept;

}  // namespace halvix::platform::crypto
