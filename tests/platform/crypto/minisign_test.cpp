/*
 * Tests the minisign module, which parses a public key from several text forms and checks
 * signatures either in one call or through a streamed verifier. Every test makes a fresh key pair
 * with MinisignKey from the test support code, so no fixed vectors are involved. Each message and
 * signature is checked with both the prehashed and the legacy algorithm. The refusal test pairs
 * each bad input with its exact error text and requires the one-shot and streamed checks to give
 * the same text, so rewording an error in the library means updating these expectations.
 */
#include "platform/crypto/minisign.hpp"

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/update_release.hpp"

namespace minisign = halvix::platform::crypto::minisign;
using halvix::test::MinisignKey;

namespace {

const std::string kMessage = "release archive bytes\n\x00\x01\xff";

// The streamed check over `message` handed over in pieces of `piece` bytes.
std::expected<void, std::string> verify_in_pieces(const minisign::PublicKey& key, std::string_view message,
                                                  std::string_view signature, std::size_t piece) {
    // A signature that cannot even be read fails here, and its error is returned before any
    // message byte is handed over.
    auto verifier = minisign::StreamVerifier::start(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    // substr clamps the last piece, so a 10-byte message in pieces of 4 is handed over as 4, 4 and
    // 2 bytes. An empty message gets no update call at all and goes straight to finish.
    for (std::size_t at = 0; at < message.size(); at += piece) verifier->update(message.substr(at, piece));
    return verifier->finish();
}

TEST(Minisign, ReadsThePublicKeyAsFileAsItsBase64AndAsTheBareLine) {
    const auto key = MinisignKey::generate();
    const std::string file = key.public_key_file();
    // Drops everything up to and including the first newline, leaving the file without its comment
    // line.
    const std::string bare = file.substr(file.find('\n') + 1);
    // The last form wraps the Base64 in blanks and newlines, so the parser is expected to trim
    // surrounding whitespace.
    for (const std::string& text : {file, key.public_key_compiled(), bare, "  \n" + key.public_key_compiled() + "\n"}) {
        const auto parsed = minisign::parse_public_key(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->key, key.public_key);
        EXPECT_EQ(parsed->key_id, key.key_id);
    }
}

TEST(Minisign, RefusesKeysThatAreNotMinisignKeys) {
    // The last entry has the file's two-line shape, but its key line holds far too few characters
    // to be a key.
    for (const std::string text : {"", "   ", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK",
                                   "untrusted comment: x\nAAAA\n"}) {
        EXPECT_FALSE(minisign::parse_public_key(text)) << text;
    }
}

TEST(Minisign, VerifiesPrehashedAndLegacySignaturesAsFileOrBase64) {
    const auto key = MinisignKey::generate();
    // Dereferenced without a check; the first test already shows that this form parses.
    const auto public_key = *minisign::parse_public_key(key.public_key_compiled());
    for (const bool prehashed : {true, false}) {
        // sign gives the signature file and sign_base64 gives its Base64. verify must accept both
        // forms for either algorithm.
        EXPECT_TRUE(minisign::verify(public_key, kMessage, key.sign(kMessage, prehashed)));
        EXPECT_TRUE(minisign::verify(public_key, kMessage, key.sign_base64(kMessage, prehashed)));
    }
}

// The check as a download arrives: any cut into pieces, an empty message, and
// a message of several megabytes, for both algorithms.
TEST(Minisign, VerifiesAMessageHandedOverInPieces) {
    const auto key = MinisignKey::generate();
    const auto public_key = *minisign::parse_public_key(key.public_key_compiled());
    // The size is 3 MiB plus 17 bytes, so with 65536-byte pieces the message ends in a 17-byte
    // remainder rather than on a piece boundary.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // Fills the buffer with varied byte values derived from each index, so a piece handed over in
    // the wrong order would change the hash.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761U) >> 13);
    for (const bool prehashed : {true, false}) {
        for (const std::string& message : {kMessage, std::string(), large}) {
            const std::string signature = key.sign_base64(message, prehashed);
            // One byte at a time, an odd size, a large block, and size + 1, which hands over the
            // whole message in a single update (or none at all for the empty message).
            for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, message.size() + 1}) {
                const auto result = verify_in_pieces(public_key, message, signature, piece);
                EXPECT_TRUE(result) << prehashed << " " << message.size() << " " << piece << ": " << result.error();
            }
            // Appending "x" guarantees a first byte even for the empty message. Flipping its low
            // bit then makes the content differ as well as the length, so the empty message
            // becomes "y".
            std::string changed = message + "x";
            changed[0] = static_cast<char>(changed[0] ^ 1);
            EXPECT_EQ(verify_in_pieces(public_key, changed, signature, 4096).error(), "the signature does not verify");
        }
    }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
    const auto key = MinisignKey::generate();
    const auto public_key = *minisign::parse_public_key(key.public_key_file());
    auto other = MinisignKey::generate();
    auto impostor = MinisignKey::generate();
    // Because the id matches, the key-id check passes, so this signature must be refused by the
    // signature check itself; that is why its expected error differs from the "another key" case.
    impostor.key_id = key.key_id;  // claims the trusted key's id

    std::string forged_comment = key.sign(kMessage);
    // Changes one letter in the trusted comment while leaving the message signature intact, so
    // only the comment's own signature can fail. This relies on "timestamp" appearing in the
    // signed comment.
    forged_comment.replace(forged_comment.find("timestamp"), 9, "timestamq");
    std::string unknown_algorithm = key.sign(kMessage);
    {
        // start and end bound the second line of the signature file, which holds the Base64
        // signature.
        const auto start = unknown_algorithm.find('\n') + 1;
        const auto end = unknown_algorithm.find('\n', start);
        auto bytes = *halvix::common::encoding::base64_decode(unknown_algorithm.substr(start, end - start));
        // Per the expected error, the byte at index 1 carries the algorithm. Re-encoding keeps the
        // file readable, so the refusal comes from the algorithm check and not from the parser.
        bytes[1] = 'X';
        unknown_algorithm.replace(start, end - start, halvix::common::encoding::base64_encode(bytes));
    }

    struct Case {
        const char* name;
        std::string message;
        std::string signature;
        std::string error;
    };
    const Case cases[] = {
        {"changed message", kMessage + "x", key.sign(kMessage), "the signature does not verify"},
        {"changed legacy message", "x", key.sign(kMessage, false), "the signature does not verify"},
        {"another key", kMessage, other.sign(kMessage), "the signature was made with another key"},
        {"another key under the trusted id", kMessage, impostor.sign(kMessage), "the signature does not verify"},
        {"changed trusted comment", kMessage, forged_comment, "the trusted comment's signature does not verify"},
        {"unknown algorithm", kMessage, unknown_algorithm, "the signature uses an unknown algorithm"},
        {"empty", kMessage, "", "the signature is not a minisign signature file"},
        {"not Base64", kMessage, "%%%", "the signature is neither a minisign file nor its Base64"},
        {"cut short", kMessage, key.sign(kMessage).substr(0, 80), "the signature is not a minisign signature file"},
    };
    for (const auto& c : cases) {
        const auto result = minisign::verify(public_key, c.message, c.signature);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        // The streamed check refuses it alike, with the same text.
        const auto streamed = verify_in_pieces(public_key, c.message, c.signature, 5);
        ASSERT_FALSE(streamed) << c.name;
        EXPECT_EQ(streamed.error(), c.error) << c.name;
    }
}

}  // namespace
