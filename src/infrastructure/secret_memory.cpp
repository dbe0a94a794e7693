/*
 * Implements the wiping holders. Each release path shown runs through wipe, which passes the bytes
 * to the platform's secure zeroing, and MasterKey draws its bytes from the platform's random
 * source.
 */
#include "infrastructure/secret_memory.hpp"

#include "platform/crypto/random.hpp"
#include "platform/crypto/secret_bytes.hpp"

namespace halvix::infrastructure {

void wipe(void* data, std::size_t size) noexcept {
    platform::crypto::secure_zero(data, size);
}

void wipe(std::string& text) noexcept {
    // The whole capacity: earlier, longer contents may still sit behind size().
    platform::crypto::secure_zero(text.data(), text.capacity());
    text.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        // The old contents are zeroed first, because the copy may move the string to a new buffer
        // and leave them behind.
        wipe(value_);
        value_ = other.value_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe(value_);
        value_ = std::move(other.value_);
        // The moved-from string may keep its bytes, for example in a small-string buffer, so it is
        // wiped too.
        wipe(other.value_);
    }
    return *this;
}

MasterKey MasterKey::generate() {
    MasterKey key;
    platform::crypto::random_fill(key.bytes_.data(), key.bytes_.size());
    return key;
}

std::optional<MasterKey> MasterKey::from_bytes(std::string_view bytes) {
    if (bytes.size() != kSize) return std::nullopt;
    MasterKey key;
    for (std::size_t i = 0; i < kSize; ++i) key.bytes_[i] = static_cast<std::uint8_t>(bytes[i]);
    return key;
}

bool operator==(const MasterKey& a, const MasterKey& b) {
    // The comparison takes the same time wherever the keys differ.
    return platform::crypto::constant_time_equal(a.bytes_.data(), b.bytes_.data(), MasterKey::kSize);
}

}  // namespace halvix::infrastructure
