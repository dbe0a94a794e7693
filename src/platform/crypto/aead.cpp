/*
 * Seals and opens XChaCha20-Poly1305 IETF messages with libsodium, checking the nonce and buffer
 * sizes before each call. The static_asserts tie the header's constants to the library's. Both
 * functions call `require_sodium` before using the library.
 */
#include "platform/crypto/aead.hpp"

#include <sodium.h>

#include "platform/crypto/random.hpp"

namespace halvix::platform::crypto {

static_assert(kXChaCha20Poly1305NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaCha20Poly1305TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(kXChaCha20Poly1305KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

namespace {

// Gives a view of the same bytes as unsigned char, as libsodium expects.
const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

bool xchacha20poly1305_seal(AeadKey key, std::string_view nonce, std::string_view associated,
                            std::string_view plaintext, std::string& ciphertext) {
    if (nonce.size() != kXChaCha20Poly1305NonceSize) return false;
    require_sodium();
    // Example: a 5-byte plaintext gives a 21-byte ciphertext, with the tag at its end.
    ciphertext.assign(plaintext.size() + kXChaCha20Poly1305TagSize, '\0');
    unsigned long long length = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(ciphertext.data()), &length, bytes_of(plaintext), plaintext.size(),
        bytes_of(associated), associated.size(), nullptr, bytes_of(nonce), key.data());
    // Succeeds only if the library returned 0 and the reported length fills the buffer exactly.
    return rc == 0 && length == ciphertext.size();
}

bool xchacha20poly1305_open(AeadKey key, std::string_view nonce, std::string_view associated,
                            std::string_view ciphertext, std::span<char> plaintext) {
    // A ciphertext shorter than the tag is rejected before the subtraction, so the subtraction
    // cannot wrap. Example: a 21-byte ciphertext needs a 5-byte plaintext span.
    if (nonce.size() != kXChaCha20Poly1305NonceSize || ciphertext.size() < kXChaCha20Poly1305TagSize ||
        plaintext.size() != ciphertext.size() - kXChaCha20Poly1305TagSize) {
        return false;
    }
    require_sodium();
    unsigned long long length = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr, bytes_of(ciphertext), ciphertext.size(),
        bytes_of(associated), associated.size(), bytes_of(nonce), key.data());
    // A nonzero result means the tag did not verify for this key, nonce and associated data.
    return rc == 0 && length == plaintext.size();
}

}  // namespace halvix::platform::crypto
