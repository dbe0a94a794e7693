/*
 * Tests the P-256 key type: building a key from a raw private scalar, deriving its public point,
 * and signing and verifying ES256 against published vectors. It also covers writing and reading
 * PKCS#8 documents, refusing damaged or foreign ones, and the UUID v4 helpers from the same
 * header. The public point is the 65-byte form: 0x04 followed by the 32-byte x and y. A signature
 * is 64 raw bytes, r followed by s, not DER. verify_es256 is a free function taking that point, so
 * a point from any source can be checked.
 */
#include "platform/crypto/p256.hpp"

#include <gtest/gtest.h>

#include <set>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    // Reads two hex digits per byte. A trailing odd digit is dropped, and any non-hex pair makes
    // std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// RFC 6979, A.2.5: the P-256 key and its ECDSA signatures with SHA-256.
constexpr std::string_view kRfc6979Private = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfc6979Ux = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfc6979Uy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

TEST(P256, Rfc6979Vectors) {
    auto key = P256Key::from_private_scalar(unhex(kRfc6979Private));
    ASSERT_TRUE(key.has_value()) << key.error();
    // 1 + 32 + 32 bytes: the prefix byte, then the x and y coordinates from the vector.
    EXPECT_EQ(key->public_point(), "\x04" + unhex(kRfc6979Ux) + unhex(kRfc6979Uy));
    struct Case {
        const char* message;
        std::string_view r, s;
    };
    const Case cases[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The vector gives r and s separately; joined they form the 64-byte signature that
        // verify_es256 takes.
        const std::string signature = unhex(c.r) + unhex(c.s);
        EXPECT_TRUE(verify_es256(key->public_point(), c.message, signature));
        EXPECT_FALSE(verify_es256(key->public_point(), std::string(c.message) + "!", signature));
        // Our own signature of the message verifies too, and differs (fresh randomness).
        auto ours = key->sign_es256(c.message);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(ours->size(), 64U);
        EXPECT_TRUE(verify_es256(key->public_point(), c.message, *ours));
        // If signing produced the vector's deterministic signature, this expectation would fail.
        EXPECT_NE(*ours, signature);
    }
    // The document of the vector key reads back to the same key.
    auto document = key->to_pkcs8();
    ASSERT_TRUE(document.has_value());
    // Every P-256 document has the same length, so the test can compare against the constant
    // rather than parse the document.
    EXPECT_EQ(document->size(), kP256Pkcs8Length);
    auto again = P256Key::from_pkcs8(*document);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->public_point(), key->public_point());
}

// RFC 7515, A.3: a JSON Web Signature with ES256, its key given as a JWK.
TEST(P256, JsonWebSignatureExample) {
    const auto x = common::encoding::base64url_decode("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU");
    const auto y = common::encoding::base64url_decode("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
    const auto d = common::encoding::base64url_decode("jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI");
    const auto signature = common::encoding::base64url_decode(
        "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q");
    ASSERT_TRUE(x && y && d && signature);
    // The same point layout as above, built from the JWK coordinates.
    const std::string point = "\x04" + *x + *y;
    const std::string signing_input =
        "eyJhbGciOiJFUzI1NiJ9."
        "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";

    auto key = P256Key::from_private_scalar(*d);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_point(), point);
    EXPECT_TRUE(verify_es256(point, signing_input, *signature));
    EXPECT_FALSE(verify_es256(point, signing_input + "x", *signature));
    std::string flipped = *signature;
    // Flipping the lowest bit of the last byte changes s, so the signature must be refused.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    EXPECT_FALSE(verify_es256(point, signing_input, flipped));
    auto ours = key->sign_es256(signing_input);
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(verify_es256(point, signing_input, *ours));
}

TEST(P256, GeneratedDocumentsAndDamagedOnes) {
    auto key = P256Key::generate();
    ASSERT_TRUE(key.has_value()) << key.error();
    auto document = key->to_pkcs8();
    ASSERT_TRUE(document.has_value());
    ASSERT_EQ(document->size(), kP256Pkcs8Length);
    // The fixed prefix: PrivateKeyInfo, version 0, id-ecPublicKey, prime256v1, ECPrivateKey version 1.
    EXPECT_EQ(common::encoding::hex_lower(document->substr(0, 36)),
              "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
    // [1] holding the public point closes the document.
    EXPECT_EQ(document->substr(document->size() - 65), key->public_point());
    auto again = P256Key::from_pkcs8(*document);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->public_point(), key->public_point());

    auto other = P256Key::generate();
    // Keeps this key's scalar but ends with another key's point. from_pkcs8 must notice that the
    // two do not belong together.
    std::string swapped_point = document->substr(0, document->size() - 65) + other->public_point();
    std::string flipped_scalar = *document;
    // Byte 40 lies past the 36-byte prefix checked above, inside the private scalar. The point no
    // longer matches the changed scalar.
    flipped_scalar[40] = static_cast<char>(flipped_scalar[40] ^ 0x01);

    // A P-384 key, for a foreign document of the right kind.
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp384r1");
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(p384);
    unsigned char* der = nullptr;
    // i2d_PKCS8_PRIV_KEY_INFO allocates der when handed a null pointer, so it is released with
    // OPENSSL_free. The PKCS#8 info and the key are freed after it.
    const int der_length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    const std::string foreign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_length));
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(info);
    EVP_PKEY_free(p384);

    // Covers lengths off by one in each direction, a consistent document on the wrong curve, and
    // input that is not DER at all.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"truncated", document->substr(0, 100)},
        {"one byte short", document->substr(0, document->size() - 1)},
        {"trailing byte", *document + "x"},
        {"public point of another key", swapped_point},
        {"scalar changed", flipped_scalar},
        {"P-384 key", foreign},
        {"text", "not a key at all"},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(P256Key::from_pkcs8(bytes).has_value());
    }
}

TEST(P256, SignaturesAreFixedWidthAndBoundToTheKey) {
    auto key = P256Key::generate();
    auto other = P256Key::generate();
    // 32 messages, so the fixed width of 64 bytes is checked across many random r and s values.
    for (int i = 0; i < 32; ++i) {
        const std::string data = "message " + std::to_string(i);
        auto signature = key->sign_es256(data);
        ASSERT_TRUE(signature.has_value());
        ASSERT_EQ(signature->size(), 64U);
        EXPECT_TRUE(verify_es256(key->public_point(), data, *signature));
        EXPECT_FALSE(verify_es256(other->public_point(), data, *signature));
    }
    EXPECT_FALSE(verify_es256(key->public_point(), "x", std::string(64, '\0')));
    // A point that is not 65 bytes long is refused rather than read.
    EXPECT_FALSE(verify_es256("short", "x", std::string(64, '\1')));
}

TEST(Uuid, VersionAndVariant) {
    // Byte 6 gets the version nibble 4 (text index 14). Byte 8 gets its top bits forced to 10
    // (text index 19), so all ff gives 'b' and all zero gives '8'.
    EXPECT_EQ(uuid_v4_from_bytes(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_v4_from_bytes(std::string(16, '\0')), "00000000-0000-4000-8000-000000000000");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = uuid_v4();
        ASSERT_EQ(id.size(), 36U);
        EXPECT_EQ(id[14], '4');
        // Those two bits allow only 8, 9, a or b at index 19.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
        for (std::size_t p : {8U, 13U, 18U, 23U}) EXPECT_EQ(id[p], '-');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(id);
    }
    // 200 draws, all distinct: any repeat would show the randomness is broken.
    EXPECT_EQ(seen.size(), 200U);
}

}  // namespace
}  // namespace halvix::platform::crypto
