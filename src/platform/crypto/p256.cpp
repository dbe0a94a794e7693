/*
 * P-256 key pairs for ES256 over OpenSSL: P256Key owns an EVP_PKEY and keeps a copy of its 65-byte
 * uncompressed public point, filled by each constructor so public_point() needs no library call.
 * generate, from_pkcs8 and from_private_scalar build the EVP_PKEY, take the point, then move both
 * into a private default-constructed object. sign_es256 turns OpenSSL's DER signature into the
 * fixed 64-byte r || s, and verify_es256 turns it back into DER to verify. Error paths pass
 * through failure() so the thread's OpenSSL error queue is emptied before returning.
 */
#include "platform/crypto/p256.hpp"

#include <cstdint>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "common/try.hpp"
#include "platform/crypto/openssl_holders.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::platform::crypto {

namespace {

// OpenSSL's name for P-256; is_p256 compares a key's group name with it and key_from passes it as
// the group parameter.
constexpr const char* kCurve = "prime256v1";

using openssl::Pkey;

// Empties this thread's OpenSSL error queue so later calls do not find errors left by this one,
// then passes the message through unchanged.
std::string failure(std::string what) {
    ERR_clear_error();
    return what;
}

std::expected<std::string, std::string> public_point_of(EVP_PKEY* key) {
    // One byte over the expected size, so a longer point returns a length the check below rejects.
    // Only exactly 65 bytes led by 0x04 (uncompressed) pass; a compressed 33-byte point fails.
    unsigned char buffer[kP256PublicPointLength + 1];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buffer, sizeof buffer, &length) != 1 ||
        length != kP256PublicPointLength || buffer[0] != 0x04) {
        return std::unexpected(failure("the key has no uncompressed P-256 public point"));
    }
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

bool is_p256(EVP_PKEY* key) {
    // Any non-EC key is rejected before its group name is read.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char name[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_group_name(key, name, sizeof name, &length) == 1 && std::string_view(name, length) == kCurve;
}

// An EC key from the given parameters (private scalar and/or public point).
Pkey key_from(const BIGNUM* scalar, std::string_view point) {
    // The group name and public point are always pushed; the private scalar only when one is
    // given, and that choice also selects EVP_PKEY_KEYPAIR or EVP_PKEY_PUBLIC_KEY below.
    openssl::ParamBuilder build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (scalar != nullptr && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
        // A null result leaves errors on the queue; each caller clears them through failure() or
        // ERR_clear_error().
        return nullptr;
    }
    openssl::Params params(OSSL_PARAM_BLD_to_param(build.get()));
    openssl::PkeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

}  // namespace

// Leaves `other` with a null key, so its destructor's EVP_PKEY_free has nothing to free.
P256Key::P256Key(P256Key&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_point_(std::move(other.public_point_)) {}

P256Key& P256Key::operator=(P256Key&& other) noexcept {
    // The self check keeps a self-move from freeing the key it is about to keep.
    if (this != &other) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
        key_ = std::exchange(other.key_, nullptr);
        public_point_ = std::move(other.public_point_);
    }
    return *this;
}

P256Key::~P256Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::expected<P256Key, std::string> P256Key::generate() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
    if (!key) return std::unexpected(failure("P-256 key generation failed"));
    auto point = public_point_of(key.get());
    HALVIX_TRY(point);
    P256Key out;
    out.key_ = key.release();
    out.public_point_ = std::move(*point);
    return out;
}

std::expected<P256Key, std::string> P256Key::from_pkcs8(std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    openssl::Pkcs8 info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    if (!info) return std::unexpected(failure("not a PKCS#8 document"));
    // d2i advances `cursor` past what it read; stopping short of the end means trailing bytes.
    if (cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return std::unexpected(failure("bytes follow the PKCS#8 document"));
    }
    Pkey key(EVP_PKCS82PKEY(info.get()));
    if (!key || !is_p256(key.get())) return std::unexpected(failure("not a P-256 EC private key"));
    // The pairwise check confirms that the stored public point is the private scalar times the
    // generator.
    openssl::PkeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) {
        return std::unexpected(failure("the public point does not match the private key"));
    }
    auto point = public_point_of(key.get());
    HALVIX_TRY(point);
    P256Key out;
    out.key_ = key.release();
    out.public_point_ = std::move(*point);
    // Only the exact form this module writes is accepted: a document without the
    // public point (which the library would quietly derive) or with extra fields
    // does not read back the same.
    auto canonical = out.to_pkcs8();
    if (!canonical || *canonical != der) return std::unexpected(failure("not a P-256 PKCS#8 document of the expected form"));
    return out;
}

std::expected<P256Key, std::string> P256Key::from_private_scalar(std::string_view scalar) {
    // The length is checked first, so BN_bin2bn always gets exactly 32 bytes.
    if (scalar.size() != 32) return std::unexpected("a P-256 private scalar has 32 bytes");
    openssl::BigNumber d(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), static_cast<int>(scalar.size()), nullptr));
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    openssl::BigNumberContext bn_ctx(BN_CTX_new());
    if (!d || !group || !bn_ctx) return std::unexpected(failure("out of memory"));
    openssl::EcPoint point(EC_POINT_new(group.get()));
    unsigned char encoded[kP256PublicPointLength];
    // The scalar must lie in [1, order - 1]; zero or a value at or above the group order is
    // rejected before the public point d·G is computed and written in its 65-byte uncompressed
    // form.
    if (!point || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0 ||
        EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                           bn_ctx.get()) != sizeof encoded) {
        return std::unexpected(failure("not a valid P-256 private scalar"));
    }
    const std::string public_point(reinterpret_cast<const char*>(encoded), sizeof encoded);
    // The key is built with both the scalar and the derived point, so to_pkcs8 can write the point
    // under [1].
    Pkey key = key_from(d.get(), public_point);
    if (!key) return std::unexpected(failure("the key could not be built"));
    P256Key out;
    out.key_ = key.release();
    out.public_point_ = public_point;
    return out;
}

std::expected<std::string, std::string> P256Key::to_pkcs8() const {
    openssl::Pkcs8 info(EVP_PKEY2PKCS8(static_cast<EVP_PKEY*>(key_)));
    if (!info) return std::unexpected(failure("the key could not be encoded"));
    unsigned char* der = nullptr;
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
    if (length <= 0 || der == nullptr) return std::unexpected(failure("the key could not be encoded"));
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    // The DER holds the private scalar, so it is wiped as well as freed once copied into `out`.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return out;
}

std::expected<std::string, std::string> P256Key::sign_es256(std::string_view data) const {
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    // This first call, with a null buffer, only reports the largest DER signature length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1) {
        return std::unexpected(failure("signing failed"));
    }
    // The second call may write fewer bytes than that; `length` is updated and used to parse the
    // DER below.
    std::string der(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        return std::unexpected(failure("signing failed"));
    }
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    openssl::EcdsaSignature sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
    if (!sig) return std::unexpected(failure("signing failed"));
    std::string out(kEs256SignatureLength, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // BN_bn2binpad left-pads with zeros, so an r or s with leading zero bytes still fills its 32
    // bytes, as the fixed-width form needs.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), bytes, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), bytes + 32, 32) != 32) {
        return std::unexpected(failure("signing failed"));
    }
    return out;
}

bool verify_es256(std::string_view public_point, std::string_view data, std::string_view signature) {
    if (public_point.size() != kP256PublicPointLength || signature.size() != kEs256SignatureLength) return false;
    // Builds a public-only key from the point; a point that is not on the curve fails here and
    // gives false.
    Pkey key = key_from(nullptr, public_point);
    if (!key) {
        ERR_clear_error();
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    openssl::EcdsaSignature sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // On success ECDSA_SIG_set0 takes ownership of r and s; on failure they are still this
    // function's to free.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return false;
    }
    // EVP_DigestVerify takes DER, so the r || s pair is encoded back into it.
    unsigned char* der = nullptr;
    const int der_length = i2d_ECDSA_SIG(sig.get(), &der);
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    const bool ok = der_length > 0 && ctx &&
                    EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_length),
                                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    OPENSSL_free(der);
    // Cleared on every path so a failed verification leaves no errors on the queue.
    ERR_clear_error();
    return ok;
}

std::string uuid_v4_from_bytes(std::string_view sixteen_bytes) {
    unsigned char b[16] = {};
    // Fewer than 16 bytes leave the remaining bytes zero; extra bytes are ignored.
    for (std::size_t i = 0; i < 16 && i < sixteen_bytes.size(); ++i) b[i] = static_cast<unsigned char>(sixteen_bytes[i]);
    // The high nibble of byte 6 becomes the version 4: 0xFF becomes 0x4F.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10 (the RFC 4122 variant): 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 hex digits and 4
        // dashes, 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

std::string uuid_v4() { return uuid_v4_from_bytes(random_bytes(16)); }

}  // namespace halvix::platform::crypto
