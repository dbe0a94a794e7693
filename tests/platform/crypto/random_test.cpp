/*
 * Tests the random helpers: raw bytes of a requested size, filling a caller's buffer, 64-bit
 * values, and URL-safe Base64 and hex text built from a given number of random bytes. Equal draws
 * would fail the tests, so inequality stands in for randomness. A last test draws from several
 * threads at once.
 */
#include "platform/crypto/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.hpp"

namespace halvix::platform::crypto {
namespace {

// Accepts only the Base64url alphabet, so padding "=" or the standard "+" and "/" would fail.
bool is_url_safe_text(const std::string& text) {
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

TEST(Random, GivesTheRequestedSizesAndDiffers) {
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(random_bytes(64).size(), 64u);
    EXPECT_NE(random_bytes(32), random_bytes(32));
    EXPECT_NE(random_u64(), random_u64());
    std::array<unsigned char, 32> first{};
    std::array<unsigned char, 32> second{};
    random_fill(first.data(), first.size());
    random_fill(second.data(), second.size());
    EXPECT_NE(first, second);

    struct Case {
        std::size_t bytes;
        std::size_t chars;
    };
    // Unpadded Base64url needs ceil(4n/3) characters: 16 bytes give 21.3, rounded up to 22; 64
    // bytes give 85.3, rounded up to 86. Decoding back must restore exactly n bytes.
    for (const Case c : {Case{0, 0}, Case{1, 2}, Case{16, 22}, Case{32, 43}, Case{64, 86}}) {
        const auto text = random_urlsafe(c.bytes);
        EXPECT_EQ(text.size(), c.chars);
        EXPECT_TRUE(is_url_safe_text(text)) << text;
        EXPECT_EQ(common::encoding::base64url_decode(text).value().size(), c.bytes);
    }
    const auto hex = random_hex(16);
    // Two lowercase hex digits per byte: 16 bytes give 32 characters.
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Random, IsUsableFromSeveralThreadsAtOnce) {
    std::vector<std::string> drawn(8);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            threads.emplace_back([&drawn, i] { drawn[i] = random_bytes(16); });
        }
    }
    const std::set<std::string> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(distinct.size(), drawn.size());
}

}  // namespace
}  // namespace halvix::platform::crypto
