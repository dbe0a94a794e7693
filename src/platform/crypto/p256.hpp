#pragma once
// ECDSA on the NIST P-256 curve with SHA-256 (ES256), on OpenSSL: key pairs kept
// as unencrypted PKCS#8 documents, and signatures in the fixed-width form of
// JSON Web Signatures (r then s, 32 bytes each, big-endian; not DER).
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvix::platform::crypto {

// Length of a generated PKCS#8 document: PrivateKeyInfo with id-ecPublicKey and
// prime256v1, holding an ECPrivateKey (version 1) with the 32-byte scalar and,
// under [1], the 65-byte public point, without [0] parameters.
inline constexpr std::size_t kP256Pkcs8Length = 138;
inline constexpr std::size_t kP256PublicPointLength = 65;  // 0x04 || X || Y
inline constexpr std::size_t kEs256SignatureLength = 64;   // r || s

class P256Key {
public:
    // A new key pair from the operating system's secure random source; the
    // error is in English.
    static std::expected<P256Key, std::string> generate();
    // Reads a PKCS#8 document: it must be a P-256 EC private key whose public
    // point is present and matches the private scalar, with nothing after the
    // document. The error is in English and never repeats key bytes.
    static std::expected<P256Key, std::string> from_pkcs8(std::string_view der);
    // A key from its 32-byte private scalar (big-endian), for test vectors.
    static std::expected<P256Key, std::string> from_private_scalar(std::string_view scalar);

    P256Key(P256Key&&) noexcept;
    P256Key& operator=(P256Key&&) noexcept;
    P256Key(const P256Key&) = delete;
    P256Key& operator=(const P256Key&) = delete;
    ~P256Key();

    // The document as generate() writes it (kP256Pkcs8Length bytes). Secret.
    [[nodiscard]] std::expected<std::string, std::string> to_pkcs8() const;
    // The uncompressed public point (kP256PublicPointLength bytes).
    [[nodiscard]] const std::string& public_point() const { return public_point_; }
    // ECDSA with SHA-256 over `data` with fresh randomness: r || s (64 bytes).
    [[nodiscard]] std::expected<std::string, std::string> sign_es256(std::string_view data) const;

private:
    P256Key() = default;
    void* key_ = nullptr;  // EVP_PKEY*
    std::string public_point_;
};

// Verifies an r || s signature over `data` with an uncompressed public point.
bool verify_es256(std::string_view public_point, std::string_view data, std::string_view signature);

// A random version-4 UUID (RFC 4122 variant) as 36 lower-case characters 8-4-4-4-12.
std::string uuid_v4();
// The same from 16 given bytes (the version and variant bits are set here).
std::string uuid_v4_from_bytes(std::string_view sixteen_bytes);

}  // namespace halvix::platform::crypto
