/*
 * Wraps libsodium: secure_zero skips a null pointer or zero size before wiping, and
 * constant_time_equal is true only when sodium_memcmp returns zero.
 */
#include "platform/crypto/secret_bytes.hpp"

#include <sodium.h>

namespace halvix::platform::crypto {

void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool constant_time_equal(const void* a, const void* b, std::size_t size) noexcept {
    return sodium_memcmp(a, b, size) == 0;
}

}  // namespace halvix::platform::crypto
