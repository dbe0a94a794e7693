#pragma once
// Cryptographically secure randomness from the operating system (libsodium;
// thread-safe). A random source that cannot be initialised aborts the process.
#include <cstddef>
#include <cstdint>
#include <string>

namespace halvix::platform::crypto {

std::string random_bytes(std::size_t count);
// Fills `size` bytes at `data` (for keys kept in buffers of their own).
void random_fill(void* data, std::size_t size);
std::uint64_t random_u64();
// URL-safe Base64 (no padding) of `byte_count` random bytes.
std::string random_urlsafe(std::size_t byte_count);
// Lower-case hex of `byte_count` random bytes (2 digits per byte).
std::string random_hex(std::size_t byte_count);

// Initialises libsodium once (any thread may call it); a library that cannot
// start (no usable random source) aborts the process, since nothing secure can go on.
void require_sodium();

}  // namespace halvix::platform::crypto
