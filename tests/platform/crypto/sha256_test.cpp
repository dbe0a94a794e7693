/*
 * Tests the SHA-256 helpers against published digests, from the empty input to a million bytes.
 * Each input is hashed both to lowercase hex and to raw bytes, which are compared through
 * hex_lower. It also checks the S256 code challenge derived from the published PKCE verifier.
 */
#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {
namespace {

TEST(Sha256, MatchesThePublishedExamples) {
    struct Case {
        std::string input;
        const char* digest;
    };
    std::string repeated;
    // 64 characters ten times gives 640 characters, which is the 80 repetitions of "01234567"
    // named below.
    for (int i = 0; i < 10; ++i) repeated += "0123456701234567012345670123456701234567012345670123456701234567";
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // The one-block, two-block and long-message examples of the secure hash standard.
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // RFC 6234, TEST4: "01234567" repeated 80 times.
        {repeated, "594847328451bdfa85056225462cc1d867d877fb388df0ce35f25ab5562bfbb5"},
    };
    for (const auto& c : cases) {
        // Only the first 40 characters go into the trace, so the million-byte input does not flood
        // the failure message.
        SCOPED_TRACE(c.input.substr(0, 40));
        EXPECT_EQ(sha256_hex(c.input), c.digest);
        const auto raw = sha256(c.input);
        // The raw digest is a byte container; it is copied into a string so that both forms go
        // through the same hex comparison.
        EXPECT_EQ(common::encoding::hex_lower(std::string(raw.begin(), raw.end())), c.digest);
    }
}

TEST(Sha256, CodeChallengeOfTheProofKeyExample) {
    // The S256 example verifier and challenge published with PKCE.
    const auto digest = sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    // The challenge is the unpadded Base64url of the raw digest, not of its hex text.
    EXPECT_EQ(common::encoding::base64url_encode(std::string(digest.begin(), digest.end())),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace halvix::platform::crypto
