#include "platform/crypto/random.hpp"

#include <atomic>
#include <cstdlib>

#include <sodium.h>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {

void require_sodium() {
    // sodium_init is safe to call from several threads and again; the flag
    // spares its lock once it has run (first on the main thread, at start).
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) return;
    if (sodium_init() < 0) std::abort();
    ready.store(true, std::memory_order_release);
}

std::string random_bytes(std::size_t count) {
    require_sodium();
    std::string out(count, '\0');
    if (count > 0) randombytes_buf(out.data(), count);
    return out;
}

void random_fill(void* data, std::size_t size) {
    require_sodium();
    if (size > 0) randombytes_buf(data, size);
}

std::uint64_t random_u64() {
    require_sodium();
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
}

std::string random_urlsafe(std::size_t byte_count) { return common::encoding::base64url_encode(random_bytes(byte_count)); }

std::string random_hex(std::size_t byte_count) { return common::encoding::hex_lower(random_bytes(byte_count)); }

}  // namespace halvix::platform::crypto
