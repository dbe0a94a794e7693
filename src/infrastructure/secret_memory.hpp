#pragma once
// Holders for secret bytes that wipe their memory when they are released.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvix::infrastructure {

// Overwrites the whole buffer of `text` (its capacity, not only its size) with zeros.
void wipe(std::string& text) noexcept;
void wipe(void* data, std::size_t size) noexcept;

// A byte string (text or raw bytes) that is wiped when it is destroyed or replaced.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    explicit SecretString(std::string_view value) : value_(value) {}
    SecretString(const SecretString& other) : value_(other.value_) {}
    SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { wipe(other.value_); }
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { wipe(value_); }

    [[nodiscard]] const std::string& str() const noexcept { return value_; }
    [[nodiscard]] std::string& str() noexcept { return value_; }
    [[nodiscard]] std::string_view view() const noexcept { return value_; }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }

    friend bool operator==(const SecretString& a, const SecretString& b) { return a.value_ == b.value_; }

private:
    std::string value_;
};

// The 32-byte data key of the secure store. Every copy wipes itself when released.
class MasterKey {
public:
    static constexpr std::size_t kSize = 32;

    // 32 bytes from the operating system's secure random source.
    static MasterKey generate();
    // None unless `bytes` holds exactly 32 bytes.
    static std::optional<MasterKey> from_bytes(std::string_view bytes);

    MasterKey(const MasterKey& other) = default;
    MasterKey& operator=(const MasterKey& other) = default;
    ~MasterKey() { wipe(bytes_.data(), bytes_.size()); }

    [[nodiscard]] std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }

    friend bool operator==(const MasterKey& a, const MasterKey& b);

private:
    MasterKey() = default;
    std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace halvix::infrastructure
