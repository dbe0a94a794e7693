/*
 * Checks the text dump_compact writes for doubles. Fixed cases pin the layout: always a point or
 * an exponent, exponents with at least two digits, plain notation only between 1e-4 and below
 * 1e15, and NaN as null. A random sweep over float and double bit patterns requires that each
 * written text parses back to the same double and has the same significant digits as the shortest
 * form std::to_chars gives. Strings and integers must come out untouched.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace halvix::common::json {
namespace {

// The digits of the shortest text that reads back as `value`, without sign,
// point, exponent and leading or trailing zeros.
std::string significant_digits(std::string_view text) {
    // Collects digits up to the exponent, then strips leading and trailing zeros; "0.0001" gives
    // "00001", then "1", and "1.5e+300" gives "15".
    std::string digits;
    for (const char c : text) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits.push_back(c);
    }
    const auto first = digits.find_first_not_of('0');
    // An all-zero mantissa, as in "0.0", has no significant digits.
    if (first == std::string::npos) return "";
    digits.erase(0, first);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

std::string reference_digits(double value) {
    char buffer[64];
    // to_chars without a precision writes the shortest text that reads back exactly, so its digits
    // are the reference.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return significant_digits(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// 0.0001 stays plain while 1e-5 takes an exponent, and 15 integer digits stay plain while 1e15
// switches; a float widened to double writes the double's digits, not the float's.
TEST(JsonFloatText, LayoutOfWrittenFloats) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-5, "1e-05"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1e+15"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(1e-7f), "1.0000000116860974e-07"},
        // Grisu2 writes these with a digit more, or another last digit.
        {static_cast<double>(-0.32116657f), "-0.3211665749549866"},
        {0.9157791137695312, "0.9157791137695312"},
        {1.819189018047283e16, "1.819189018047283e+16"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(dump_compact(Json(value)), expected);
        // Inside an array the same text appears, with nothing added before the comma.
        EXPECT_EQ(dump_compact(Json::array({value, 1})), "[" + expected + ",1]");
    }
    EXPECT_EQ(dump_compact(Json(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JsonFloatText, StringsAndIntegersAreLeftAlone) {
    Json value = Json::object();
    // The key and the value look like numbers but must not be rewritten.
    value["a\"1.50\\"] = "0.9157791137695313 and 1e5";
    value["n"] = -17;
    value["u"] = 18446744073709551615u;
    value["x"] = 0.9157791137695312;
    EXPECT_EQ(dump_compact(value),
              R"({"a\"1.50\\":"0.9157791137695313 and 1e5","n":-17,"u":18446744073709551615,"x":0.9157791137695312})");
    EXPECT_EQ(dump_pretty(value),
              "{\n  \"a\\\"1.50\\\\\": \"0.9157791137695313 and 1e5\",\n  \"n\": -17,\n"
              "  \"u\": 18446744073709551615,\n  \"x\": 0.9157791137695312\n}");
}

TEST(JsonFloatText, ShortestDigitsThatReadBack) {
    // A fixed seed keeps the sweep the same on every run.
    std::mt19937_64 random(20260101);
    for (int i = 0; i < 60'000; ++i) {
        double value = 0;
        // Even rounds take a random float bit pattern widened to double, which exercises short
        // values; odd rounds take a random double bit pattern.
        if (i % 2 == 0) {
            const auto bits = static_cast<std::uint32_t>(random());
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            value = f;
        } else {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
        }
        // Infinities and NaN are skipped, since they are written as null.
        if (!std::isfinite(value)) continue;
        const std::string text = dump_compact(Json(value));
        double back = 0;
        // Reads the written text back; the exact equality below requires a lossless round trip.
        std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(back, value) << text;
        ASSERT_EQ(significant_digits(text), reference_digits(value)) << text;
    }
}

}  // namespace
}  // namespace halvix::common::json
