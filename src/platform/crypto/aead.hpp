#pragma once
// Authenticated encryption with XChaCha20-Poly1305 (the IETF construction with
// a 24-byte nonce), on libsodium.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvix::platform::crypto {

inline constexpr std::size_t kXChaCha20Poly1305KeySize = 32;
inline constexpr std::size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr std::size_t kXChaCha20Poly1305TagSize = 16;

using AeadKey = std::span<const std::uint8_t, kXChaCha20Poly1305KeySize>;

// The ciphertext with its tag appended (plaintext size + 16 bytes); false when
// the nonce has the wrong size or the library refuses.
bool xchacha20poly1305_seal(AeadKey key, std::string_view nonce, std::string_view associated,
                            std::string_view plaintext, std::string& ciphertext);

// Writes the plaintext (ciphertext size - 16 bytes) to `plaintext`, whose size
// must be exactly that; false when the tag does not verify, or for a wrong nonce
// or sizes. On false the content of `plaintext` is unspecified.
bool xchacha20poly1305_open(AeadKey key, std::string_view nonce, std::string_view associated,
                            std::string_view ciphertext, std::span<char> plaintext);

}  // namespace halvix::platform::crypto
