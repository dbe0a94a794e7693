/*
 * Tests verify_rs256 against a published RS256 signature and its 2048-bit key. The test also lists
 * keys, exponents, sizes and signatures that must be refused. Modulus and exponent are big-endian
 * byte strings. An optional RsaKeySizes range bounds the key size that is accepted.
 */
#include "platform/crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {
namespace {

// .value() throws if the text is not Base64url, which would abort the test program while the
// constants below are being built.
std::string b64url(std::string_view text) { return common::encoding::base64url_decode(text).value(); }

// RFC 7515, A.2: a JSON Web Signature with RS256 and its 2048-bit public key.
const std::string kModulus = b64url(
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pC"
    "gNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg6"
    "65xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRW"
    "yuXpoQ");
// The common public exponent 65537 as three bytes.
const std::string kExponent = b64url("AQAB");
const std::string kSigningInput =
    "eyJhbGciOiJSUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const std::string kSignature = b64url(
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t"
    "1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12j"
    "zDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQ"
    "Ge77Rw");

std::string with_last_bit_flipped(std::string bytes) {
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    return bytes;
}

TEST(Rs256, JsonWebSignatureExample) {
    // 256 bytes is the 2048-bit modulus.
    ASSERT_EQ(kModulus.size(), 256U);
    EXPECT_TRUE(verify_rs256(kModulus, kExponent, kSigningInput, kSignature));

    struct Case {
        const char* name;
        std::string modulus, exponent, data, signature;
        // Left as {} in most cases, so the default range applies; the two size cases set a range
        // that excludes 2048 bits.
        RsaKeySizes sizes;
    };
    // Written with an explicit length; the same applies to the other exponents below, which
    // contain a zero byte that a plain literal would cut off.
    const std::string one("\x01", 1);
    const Case refused[] = {
        {"other data", kModulus, kExponent, kSigningInput + ".", kSignature, {}},
        {"damaged signature", kModulus, kExponent, kSigningInput, with_last_bit_flipped(kSignature), {}},
        {"short signature", kModulus, kExponent, kSigningInput, kSignature.substr(1), {}},
        {"empty signature", kModulus, kExponent, kSigningInput, "", {}},
        {"other exponent", kModulus, std::string("\x01\x00\x03", 3), kSigningInput, kSignature, {}},
        {"key below the least size", kModulus, kExponent, kSigningInput, kSignature, {3072, 8192}},
        {"key above the greatest size", kModulus, kExponent, kSigningInput, kSignature, {1024, 1024}},
        {"even modulus", with_last_bit_flipped(kModulus), kExponent, kSigningInput, kSignature, {}},
        {"even exponent", kModulus, std::string("\x01\x00\x00", 3), kSigningInput, kSignature, {}},
        {"exponent 1", kModulus, one, kSigningInput, kSignature, {}},
        {"exponent not below the modulus", kModulus, kModulus, kSigningInput, kSignature, {}},
        {"empty key", "", "", kSigningInput, kSignature, {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(verify_rs256(c.modulus, c.exponent, c.data, c.signature, c.sizes));
    }
    // Leading zero bytes do not change the numbers.
    EXPECT_TRUE(verify_rs256(std::string(1, '\0') + kModulus, std::string(2, '\0') + kExponent, kSigningInput,
                             kSignature));
}

}  // namespace
}  // namespace halvix::platform::crypto
