/*
 * Checks XChaCha20-Poly1305 sealing against a known example. It then checks that opening refuses
 * any change to the nonce, associated data or tag, and any output buffer of the wrong size.
 * Sealing writes the ciphertext followed by the tag into a string. Opening writes into a buffer
 * the caller sizes to exactly the plaintext length.
 */
#include "platform/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    // An odd trailing character is ignored, and a non-hex pair makes std::stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// The XChaCha20-Poly1305 example of the IETF draft that defines the construction (A.3.1).
TEST(XChaCha20Poly1305, PublishedExample) {
    std::array<std::uint8_t, kXChaCha20Poly1305KeySize> key{};
    // The key bytes run 0x80, 0x81 and so on up the key size.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
    const std::string nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    const std::string associated = unhex("50515253c0c1c2c3c4c5c6c7");
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.";
    const std::string expected = unhex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
        "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
        "8b13b52e"
        "c0875924c1c7987947deafd8780acf49");

    std::string sealed;
    ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, associated, plaintext, sealed));
    EXPECT_EQ(common::encoding::hex_lower(sealed), common::encoding::hex_lower(expected));

    // The buffer is sized to the exact plaintext length; open refuses any other size.
    std::string opened(plaintext.size(), '\0');
    ASSERT_TRUE(xchacha20poly1305_open(key, nonce, associated, sealed, opened));
    EXPECT_EQ(opened, plaintext);

    struct Case {
        const char* name;
        std::string nonce, associated, ciphertext;
        std::size_t out_size;
    };
    std::string damaged = sealed;
    // The ciphertext is as long as the plaintext, so this index is the first tag byte.
    damaged[plaintext.size()] = static_cast<char>(damaged[plaintext.size()] ^ 1);  // the tag
    const Case refused[] = {
        {"damaged tag", nonce, associated, damaged, plaintext.size()},
        {"other associated data", nonce, associated + "x", sealed, plaintext.size()},
        {"other nonce", unhex("414142434445464748494a4b4c4d4e4f5051525354555657"), associated, sealed,
         plaintext.size()},
        {"short nonce", nonce.substr(1), associated, sealed, plaintext.size()},
        {"shorter than a tag", nonce, associated, sealed.substr(0, 15), 0},
        {"wrong room for the plaintext", nonce, associated, sealed, plaintext.size() + 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        std::string out(c.out_size, '\0');
        EXPECT_FALSE(xchacha20poly1305_open(key, c.nonce, c.associated, c.ciphertext, out));
    }
    // Sealing also refuses a nonce one byte short.
    EXPECT_FALSE(xchacha20poly1305_seal(key, nonce.substr(1), associated, plaintext, sealed));
}

}  // namespace
}  // namespace halvix::platform::crypto
