/*
 * Computes SHA-256 with OpenSSL's one-shot EVP_Digest. sha256 aborts the process unless the call
 * succeeds with exactly 32 bytes, so callers never see an error. sha256_hex passes those bytes to
 * the lower-case hex encoder, giving 64 characters.
 */
#include "platform/crypto/sha256.hpp"

#include <cstdlib>

#include <openssl/evp.h>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        std::abort();  // only fails when the library itself is broken
    }
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    const auto digest = sha256(bytes);
    return common::encoding::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace halvix::platform::crypto
