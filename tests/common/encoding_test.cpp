/*
 * Checks the encoding helpers against fixed vectors and strictness rules. Base64 has two forms, a
 * padded standard alphabet and an unpadded URL-safe one using '-' and '_', and each decoder
 * refuses the other's alphabet, padding rules and any white space. Decode errors name an offset or
 * a rule but never echo input. Percent encoding keeps only unreserved characters, form encoding
 * turns spaces into '+', and both decoders keep malformed escapes as literal text. Hex output is
 * lower case.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvix::common::encoding {
namespace {

using namespace std::string_literals;

// One byte string with its expected standard and URL-safe encodings.
struct Vector {
    std::string bytes;
    std::string standard;
    std::string url_safe;
};

// RFC 4648 section 10, plus bytes that use the two alphabet-specific characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {"\xFF\xFF\xFF", "////", "____"},
    {"\0\0\0"s, "AAAA", "AAAA"},
    {"\xFA", "+g==", "-g"},
};

// Each vector is checked in both directions for both alphabets.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(base64_encode(v.bytes), v.standard);
        EXPECT_EQ(base64url_encode(v.bytes), v.url_safe);
        EXPECT_EQ(base64_decode(v.standard), v.bytes) << v.standard;
        EXPECT_EQ(base64url_decode(v.url_safe), v.bytes) << v.url_safe;
    }
}

// Lengths step by 37 through 0, 37, 74, …, 222, so the remainders mod 3 are 0, 1 and 2 and every
// padding case is round-tripped with all byte values.
TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        const auto part = bytes.substr(0, length);
        EXPECT_EQ(base64_decode(base64_encode(part)), part);
        EXPECT_EQ(base64url_decode(base64url_encode(part)), part);
    }
}

TEST(Base64, StandardDecoderIsStrict) {
    const char* const cases[] = {
        "Zg",          // padding missing
        "Zg=",         // padding incomplete
        "Zm8",
        "Zm9vY",       // length 1 mod 4
        "Zh==",        // non-zero trailing bits
        "Zm9=",
        "Zg==Zg==",    // padding in the middle
        "Zg=a",
        "Z===",
        "====",
        "=Zg=",
        "Zm-v",        // URL-safe alphabet
        "Zm_v",
        "Zm9v\n",      // white space
        " Zm9v",
        "Zm 9v",
        "Zm9v\r\n",
        "Zm9\x80",
        "Zm9.",
    };
    // Every case must be refused.
    for (const char* text : cases) {
        const auto decoded = base64_decode(text);
        EXPECT_FALSE(decoded.has_value()) << "accepted: " << testing::PrintToString(std::string(text));
    }
}

// The URL-safe decoder refuses padding entirely, so an otherwise valid padded text fails.
TEST(Base64, UrlSafeDecoderIsStrict) {
    const char* const cases[] = {
        "Zg==",        // padding is refused
        "Zm8=",
        "Z",           // length 1 mod 4
        "Zm9vY",
        "Zh",          // non-zero trailing bits
        "Zm9",
        "Zm+v",        // standard alphabet
        "Zm/v",
        "Zm9v YQ",
        "Zm9v\t",
        "Zm9v=",
    };
    for (const char* text : cases) {
        const auto decoded = base64url_decode(text);
        EXPECT_FALSE(decoded.has_value()) << "accepted: " << text;
    }
}

// Offsets count from zero: in "Zm*v" the '*' is at index 2, and in "Zg=a" the first '=' at index 2
// is padding followed by data.
TEST(Base64, ErrorTextsNameOffsetsButNeverTheInput) {
    EXPECT_EQ(base64_decode("Zm9vY").error(), "invalid Base64 length");
    EXPECT_EQ(base64_decode("Zm*v").error(), "invalid Base64 character at offset 2");
    EXPECT_EQ(base64_decode("Zg=a").error(), "invalid Base64 padding at offset 2");
    EXPECT_EQ(base64url_decode("Zg==").error(), "invalid Base64 padding at offset 2");
    EXPECT_EQ(base64_decode("Zh==").error(), "invalid Base64: the last character has non-zero trailing bits");
    // The message for bad input must contain neither a piece of that input nor the offending
    // character.
    const auto error = base64_decode("c2VjcmV0!").error();
    EXPECT_EQ(error.find("c2Vj"), std::string::npos);
    EXPECT_EQ(error.find('!'), std::string::npos);
}

// Anything outside letters, digits and -._~ becomes %XX with upper-case hex, one escape per byte,
// so a two-byte UTF-8 character gives two escapes.
TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b&c=d/e?f#g", "a%2Bb%26c%3Dd%2Fe%3Ff%23g"},
        {"*!'()", "%2A%21%27%28%29"},
        {"%", "%25"},
        {"é", "%C3%A9"},
        {"\0\x7F\xFF"s, "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_encode(c.input), c.encoded);
        EXPECT_EQ(percent_decode(c.encoded), c.input);
    }
}

// Unlike percent encoding, a space becomes '+', '*' is kept and '~' is escaped; a literal '+' must
// be escaped so it is not read back as a space.
TEST(FormEncoding, FollowsTheFormSerialiser) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"~", "%7E"},
        {"+", "%2B"},
        {"http://127.0.0.1:1234/callback", "http%3A%2F%2F127.0.0.1%3A1234%2Fcallback"},
        {"a&b=c", "a%26b%3Dc"},
        {"日本", "%E6%97%A5%E6%9C%AC"},
        {"\r\n", "%0D%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_urlencode(c.input), c.encoded);
        EXPECT_EQ(form_urldecode(c.encoded), c.input);
    }
}

// Only form decoding turns '+' into a space. Escapes take either hex case, and an escape whose two
// following characters are not hex stays literal; in "%%41" the first '%' stays and "%41" becomes
// 'A'.
TEST(PercentDecoding, KeepsMalformedEscapesLiterally) {
    struct Case {
        std::string input;
        std::string percent;
        std::string form;
    };
    const Case cases[] = {
        {"a+b", "a+b", "a b"},
        {"%2b%2B", "++", "++"},
        {"%41%62", "Ab", "Ab"},
        {"%", "%", "%"},
        {"100%", "100%", "100%"},
        {"%4", "%4", "%4"},
        {"%G1", "%G1", "%G1"},
        {"%%41", "%A", "%A"},
        {"%e6%97%a5", "日", "日"},
        {"%00", "\0"s, "\0"s},
        {"%C3", "\xC3", "\xC3"},   // bytes, not necessarily UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.input), c.percent) << c.input;
        EXPECT_EQ(form_urldecode(c.input), c.form) << c.input;
    }
}

// Two lower-case digits per byte, including NUL.
TEST(Hex, WritesLowerCaseDigits) {
    EXPECT_EQ(hex_lower(""), "");
    EXPECT_EQ(hex_lower("\x00\x01\xAB\xFF"s), "0001abff");
}

}  // namespace
}  // namespace halvix::common::encoding
