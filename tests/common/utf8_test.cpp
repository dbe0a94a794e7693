/*
 * Tests the UTF-8 helpers against the well-formedness rules: validation rejects overlong forms,
 * surrogates, values above U+10FFFF and truncated sequences. The other helpers share one notion of
 * an ill-formed unit. A cut-off but otherwise valid prefix of a sequence counts as one unit, while
 * a byte that can never start or continue a valid sequence counts alone. Counting, truncating,
 * trimming, replacing and decoding all step through text by that unit, so to_valid leaves the
 * count_scalars result unchanged.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvix::common::utf8 {
namespace {

using namespace std::string_literals;

// U+FFFD encoded as UTF-8. It is emitted for each ill-formed unit and for each invalid scalar
// appended.
const std::string kReplacement = "\xEF\xBF\xBD";

// Each case sits at a boundary of an encoding length or of the surrogate range. The s suffix lets
// the embedded NUL case keep its byte instead of ending a C string.
TEST(Utf8Validation, AcceptsWellFormedText) {
    const std::string cases[] = {
        ""s,
        "plain ASCII"s,
        "\0"s,
        "\x7F"s,
        "\xC2\x80"s,                  // U+0080, smallest two-byte
        "\xDF\xBF"s,                  // U+07FF
        "\xE0\xA0\x80"s,              // U+0800, smallest three-byte
        "\xED\x9F\xBF"s,              // U+D7FF, just below the surrogates
        "\xEE\x80\x80"s,              // U+E000, just above them
        "\xEF\xBF\xBF"s,              // U+FFFF
        "\xF0\x90\x80\x80"s,          // U+10000, smallest four-byte
        "\xF4\x8F\xBF\xBF"s,          // U+10FFFF, the largest scalar value
        "日本語のテキスト"s,
        "emoji \xF0\x9F\x98\x80 end"s,
    };
    for (const auto& text : cases) EXPECT_TRUE(is_valid(text)) << testing::PrintToString(text);
}

// A lead byte followed by too few continuation bytes fails whether the text ends there or an ASCII
// byte or another lead byte follows.
TEST(Utf8Validation, RefusesIllFormedText) {
    const std::string cases[] = {
        "\x80"s,                      // lone continuation byte
        "\xBF"s,
        "\xC0\x80"s,                  // overlong NUL
        "\xC1\xBF"s,                  // overlong U+007F
        "\xE0\x80\x80"s,              // overlong three-byte
        "\xE0\x9F\xBF"s,              // overlong U+07FF
        "\xF0\x80\x80\x80"s,          // overlong four-byte
        "\xF0\x8F\xBF\xBF"s,          // overlong U+FFFF
        "\xED\xA0\x80"s,              // U+D800, a surrogate
        "\xED\xBF\xBF"s,              // U+DFFF
        "\xF4\x90\x80\x80"s,          // U+110000, beyond the range
        "\xF5\x80\x80\x80"s,
        "\xFF"s,
        "\xFE"s,
        "\xC2"s,                      // truncated two-byte
        "\xE3\x81"s,                  // truncated three-byte
        "\xF0\x9F\x98"s,              // truncated four-byte
        "ok\xE3\x81"s,                // truncated at the end
        "\xE3\x81" "a"s,              // interrupted by ASCII
        "\xC2\xC2\x80"s,
    };
    for (const auto& text : cases) EXPECT_FALSE(is_valid(text)) << testing::PrintToString(text);
}

// A cut-off three-byte prefix counts 1 and two lone continuation bytes count 2. Combining marks
// are scalars of their own, so this is not a count of user-perceived characters.
TEST(Utf8Count, CountsScalarValuesNotBytes) {
    struct Case {
        std::string text;
        std::size_t scalars;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},
        {"日本語", 3},
        {"a\xF0\x9F\x98\x80" "b", 3},
        {"e\xCC\x81", 2},                     // e + combining acute: two scalar values
        {"\xE3\x81", 1},                      // one ill-formed unit
        {"\x80\x80", 2},                      // two lone continuation bytes
    };
    for (const auto& c : cases) EXPECT_EQ(count_scalars(c.text), c.scalars) << testing::PrintToString(c.text);
}

// The result is a view into the input, which the data pointer check confirms, and a cut-off prefix
// counts as one unit toward max.
TEST(Utf8Truncate, NeverSplitsAScalarValue) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"", 5, ""},
        {"日本語", 1, "日"},
        {"日本語", 2, "日本"},
        {"a\xF0\x9F\x98\x80" "b", 1, "a"},
        {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},
        {"\xC3\xA9\xC3\xA9", 1, "\xC3\xA9"},
        {"e\xCC\x81x", 1, "e"},              // combining mark is its own scalar value
        {"\xE3\x81" "abc", 2, "\xE3\x81" "a"},
    };
    for (const auto& c : cases) {
        const auto cut = truncate_scalars(c.text, c.max);
        EXPECT_EQ(cut, c.expected) << testing::PrintToString(c.text) << " max " << c.max;
        EXPECT_EQ(cut.data(), c.text.data());  // a prefix of the input itself
        if (is_valid(c.text)) {
            EXPECT_TRUE(is_valid(cut));
        }
    }
}

// Each white space value is encoded with append_scalar, so trimming is also tested on multi-byte
// forms.
TEST(Utf8Trim, RemovesEveryUnicodeWhiteSpaceCharacter) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                              0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t c : white) {
        std::string space;
        append_scalar(space, c);
        EXPECT_EQ(trim(space + "x y" + space), "x y") << std::hex << static_cast<unsigned>(c);
        EXPECT_EQ(trim(space + space), "") << std::hex << static_cast<unsigned>(c);
    }
    // Look-alikes that are not White_Space stay.
    const char32_t not_white[] = {0x00, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF};
    for (const char32_t c : not_white) {
        std::string text;
        append_scalar(text, c);
        EXPECT_EQ(trim(text), text) << std::hex << static_cast<unsigned>(c);
    }
}

// Trimming stops at the first unit that is not a complete white space character, so a lone
// continuation or a cut-off U+3000 stays. In the last case the full U+3000 after the lone 0x80 is
// still removed.
TEST(Utf8Trim, KeepsInnerSpaceAndIllFormedEdges) {
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("  a  b  "), "a  b");
    EXPECT_EQ(trim("\xE3\x80\x80全角\xE3\x80\x80"), "全角");
    EXPECT_EQ(trim(" \x80 "), "\x80");
    EXPECT_EQ(trim(" \xE3\x80 "), "\xE3\x80");     // truncated U+3000 is not white space
    EXPECT_EQ(trim("\x80\xE3\x80\x80"), "\x80");    // a lone continuation before a full one
}

// A byte that cannot continue the current sequence starts a new unit, so overlong or surrogate
// sequences are replaced byte by byte, while a valid but cut-off prefix is replaced once.
TEST(Utf8ToValid, ReplacesEachIllFormedUnitWithOneReplacementCharacter) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"valid 日本", "valid 日本"},
        {"a\x80" "b", "a" + kReplacement + "b"},
        {"\xC0\x80", kReplacement + kReplacement},             // overlong: each byte on its own
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // surrogate
        {"\xE3\x81", kReplacement},                             // truncated: one unit
        {"\xE3\x81" "a", kReplacement + "a"},
        {"\xF0\x9F\x98" "\xF0\x9F\x98\x80", kReplacement + "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"\xFF\xFE", kReplacement + kReplacement},
    };
    for (const auto& c : cases) {
        const auto out = to_valid(c.input);
        EXPECT_EQ(out, c.expected) << testing::PrintToString(c.input);
        EXPECT_TRUE(is_valid(out));
        EXPECT_EQ(count_scalars(out), count_scalars(c.input));
    }
}

// A surrogate or a value above U+10FFFF is appended as U+FFFD, so decoding it back is skipped.
// Over a cut-off prefix, next_scalar returns U+FFFD and advances pos by 2, stopping before the a.
TEST(Utf8Scalars, AppendsAndDecodesEveryLength) {
    struct Case {
        char32_t scalar;
        std::string bytes;
    };
    const Case cases[] = {
        {U'A', "A"},
        {0x00E9, "\xC3\xA9"},
        {0x65E5, "\xE6\x97\xA5"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, kReplacement},
        {0x110000, kReplacement},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_scalar(out, c.scalar);
        EXPECT_EQ(out, "x" + c.bytes);
        std::size_t pos = 1;
        const char32_t back = next_scalar(out, pos);
        EXPECT_EQ(pos, out.size());
        if (c.bytes != kReplacement) {
            EXPECT_EQ(back, c.scalar);
        }
    }
    const std::string bad = "\xE3\x81" "a";
    std::size_t pos = 0;
    EXPECT_EQ(next_scalar(bad, pos), U'\uFFFD');
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(next_scalar(bad, pos), U'a');
    EXPECT_EQ(next_scalar(bad, pos), U'\uFFFD');
    EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace halvix::common::utf8
