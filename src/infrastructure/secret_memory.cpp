#include "infrastructure/secret_memory.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace halvix::infrastructure {
namespace {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no secure random source: nothing can be kept safe
    });
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) sodium_memzero(data, size);
}

void wipe(std::string& text) noexcept {
    // The whole capacity: earlier, longer contents may still sit behind size().
    if (text.capacity() != 0) sodium_memzero(text.data(), text.capacity());
    text.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe(value_);
        value_ = other.value_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe(value_);
        value_ = std::move(other.value_);
        wipe(other.value_);
    }
    return *this;
}

MasterKey MasterKey::generate() {
    ensure_sodium();
    MasterKey key;
    randombytes_buf(key.bytes_.data(), key.bytes_.size());
    return key;
}

std::optional<MasterKey> MasterKey::from_bytes(std::string_view bytes) {
    if (bytes.size() != kSize) return std::nullopt;
    MasterKey key;
    for (std::size_t i = 0; i < kSize; ++i) key.bytes_[i] = static_cast<std::uint8_t>(bytes[i]);
    return key;
}

bool operator==(const MasterKey& a, const MasterKey& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), MasterKey::kSize) == 0;
}

}  // namespace halvix::infrastructure
