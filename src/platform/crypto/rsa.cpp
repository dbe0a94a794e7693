/*
 * Verifies RS256 (RSASSA-PKCS1-v1_5 with SHA-256) signatures given a raw big-endian modulus and
 * exponent. The inner verify bounds the numbers, checks the modulus's bit count against the
 * caller's range and the key's shape, builds a public EVP_PKEY and verifies; verify_rs256 wraps it
 * so the OpenSSL error queue is cleared on every return path.
 */
#include "platform/crypto/rsa.hpp"

#include <cstddef>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "platform/crypto/openssl_holders.hpp"

namespace halvix::platform::crypto {

namespace {

openssl::BigNumber big_number(std::string_view bytes) {
    return openssl::BigNumber(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

bool verify(std::string_view modulus, std::string_view exponent, std::string_view signed_data,
            std::string_view signature, RsaKeySizes sizes) {
    // BN_bin2bn takes an int length, so sizes are capped before the cast.
    constexpr std::size_t kMaxNumberBytes = 64 * 1024;  // far above any accepted key, below int's range
    if (modulus.size() > kMaxNumberBytes || exponent.size() > kMaxNumberBytes) return false;
    const auto n = big_number(modulus);
    const auto e = big_number(exponent);
    if (!n || !e) return false;
    // Leading zero bytes do not count: a 257-byte modulus starting with 0x00 and then a byte with
    // its top bit set has 2048 bits.
    const int bits = BN_num_bits(n.get());
    // A genuine RSA modulus is a product of odd primes, so an even value is rejected.
    if (bits < sizes.min_bits || bits > sizes.max_bits || !BN_is_odd(n.get())) return false;
    // An RSA public exponent is odd and at least 3 (RFC 8017); anything else is no RSA key.
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0) return false;

    openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
        return false;
    }
    openssl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    openssl::PkeyContext key_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !key_ctx || EVP_PKEY_fromdata_init(key_ctx.get()) != 1) return false;
    EVP_PKEY* raw_key = nullptr;
    if (EVP_PKEY_fromdata(key_ctx.get(), &raw_key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return false;
    const openssl::Pkey key(raw_key);

    openssl::DigestContext md_ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* verify_ctx = nullptr;
    // The padding is set explicitly so only PKCS#1 v1.5 signatures pass; verify_ctx belongs to
    // md_ctx and is freed with it.
    if (!md_ctx || EVP_DigestVerifyInit(md_ctx.get(), &verify_ctx, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(verify_ctx, RSA_PKCS1_PADDING) != 1) {
        return false;
    }
    // Only 1 means valid; 0 and negative error returns both give false.
    return EVP_DigestVerify(md_ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size()) == 1;
}

}  // namespace

bool verify_rs256(std::string_view modulus, std::string_view exponent, std::string_view signed_data,
                  std::string_view signature, RsaKeySizes sizes) {
    const bool ok = verify(modulus, exponent, signed_data, signature, sizes);
    ERR_clear_error();  // leave nothing on this thread's OpenSSL error queue
    return ok;
}

}  // namespace halvix::platform::crypto
