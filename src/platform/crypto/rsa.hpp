#pragma once
// RSASSA-PKCS1-v1_5 signatures with SHA-256 (RS256), verified against a public
// key given as its big-endian modulus and exponent.
#include <string_view>

namespace halvix::platform::crypto {

struct RsaKeySizes {
    int min_bits = 2048;
    int max_bits = 8192;
};

// Whether `signature` signs `signed_data` under the key. False for a wrong
// signature, and for a key that is no RSA key (an even modulus, an exponent that
// is even, 1, or not below the modulus) or whose modulus lies outside `sizes`.
bool verify_rs256(std::string_view modulus, std::string_view exponent, std::string_view signed_data,
                  std::string_view signature, RsaKeySizes sizes = {});

}  // namespace halvix::platform::crypto
