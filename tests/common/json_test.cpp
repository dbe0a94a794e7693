/*
 * Tests the JSON layer in four groups. The writers give sorted keys for Json, insertion order for
 * OrderedJson, two-space pretty output, minimal escaping, replacement of invalid UTF-8 and a float
 * form distinct from integers. The reader picks number kinds, refuses anything but one strict JSON
 * value, caps nesting depth, handles repeated keys and keeps source order for ordered parses, with
 * errors that give a place but not input. strict_equal tells integers from floats but not signed
 * from unsigned. RecordReader reads typed fields, keeps only the first problem and names keys,
 * never values.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/utf8.hpp"

namespace halvix::common::json {
namespace {

using namespace std::string_literals;

// Records a failure and returns a null Json when the text does not parse, so a test goes on after
// a bad fixture.
Json parsed(std::string_view text) {
    auto result = parse(text);
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
    return result.value_or(Json());
}

// --- writers ---------------------------------------------------------------

TEST(JsonDump, FreeFormObjectsComeOutInByteOrderOfTheirKeys) {
    // Keys sort by their bytes: 'Z' (0x5A) comes before 'a' (0x61), and "a" before "aa" as its
    // prefix.
    Json object;
    object["b"] = 1;
    object["é"] = 3;  // first byte 0xC3 sorts after every ASCII key
    object["a"] = 2;
    object["Z"] = 4;
    object["aa"] = nullptr;
    EXPECT_EQ(dump_compact(object), R"({"Z":4,"a":2,"aa":null,"b":1,"é":3})");
}

TEST(JsonDump, RecordsKeepTheirFieldOrder) {
    OrderedJson record;
    record["state"] = "configured";
    record["detail"] = "x";
    record["observedAt"] = "2026-01-02T03:04:05+00:00";
    EXPECT_EQ(dump_compact(record), R"({"state":"configured","detail":"x","observedAt":"2026-01-02T03:04:05+00:00"})");
}

TEST(JsonDump, PrettyFormIsTwoSpacesWithColonSpaceAndRawNonAscii) {
    // The parse sorts the keys, so the pretty output lists a to e whatever the text's order; empty
    // containers stay on one line.
    const Json value = parsed(R"({"d":[],"c":"日本","b":{},"a":[1,{"k":true}],"e":{"x":null}})");
    EXPECT_EQ(dump_pretty(value),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": true\n"
              "    }\n"
              "  ],\n"
              "  \"b\": {},\n"
              "  \"c\": \"日本\",\n"
              "  \"d\": [],\n"
              "  \"e\": {\n"
              "    \"x\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(dump_pretty(Json::object()), "{}");
    EXPECT_EQ(dump_pretty(Json("x")), "\"x\"");
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(dump_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(JsonDump, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f"s, R"("\u0001\u001f")"},
        {"\0"s, R"("\u0000")"},
        {"\x7F", "\"\x7F\""},
        {"日本 \xF0\x9F\x98\x80", "\"日本 \xF0\x9F\x98\x80\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays as is
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump_compact(Json(c.text)), c.json);
        EXPECT_EQ(dump_pretty(Json(c.text)), c.json);
    }
}

TEST(JsonDump, InvalidUtf8NeverThrowsAndIsReplaced) {
    const std::string bad[] = {"a\xFF" "b", "\xE3\x81", "\xE3\x81" "a", "\xC0\x80", "\xED\xA0\x80", "\xF0\x9F\x98"};
    // Truncated sequences, overlong forms and encoded surrogates are all invalid UTF-8.
    for (const auto& text : bad) {
        Json object;
        object[text] = text;  // in a key and in a value
        std::string out;
        EXPECT_NO_THROW(out = dump_compact(object));
        EXPECT_TRUE(utf8::is_valid(out));
        const std::string fixed = utf8::to_valid(text);
        // Both key and value come out as utf8::to_valid makes them, for either writer.
        EXPECT_EQ(out, "{\"" + fixed + "\":\"" + fixed + "\"}");
        EXPECT_NO_THROW(out = dump_pretty(object));
        EXPECT_TRUE(utf8::is_valid(out));
        OrderedJson ordered;
        ordered["v"] = text;
        EXPECT_EQ(dump_compact(ordered), "{\"v\":\"" + fixed + "\"}");
    }
}

TEST(JsonDump, NumbersKeepTheirKind) {
    struct Case {
        Json value;
        const char* text;
    };
    // Integers never gain a point, floats always show one or an exponent, and non-finite values
    // write null.
    const Case cases[] = {
        {Json(1), "1"},
        {Json(-1), "-1"},
        {Json(1.0), "1.0"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json(-0.0), "-0.0"},
        {Json(1e15), "1e+15"},
        {Json(1e-5), "1e-05"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Json(std::nan("")), "null"},
        {Json(std::numeric_limits<double>::infinity()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.text);
}

// --- reader ----------------------------------------------------------------

TEST(JsonParse, TellsTheNumberKinds) {
    struct Case {
        const char* text;
        Json::value_t type;
    };
    // Non-negative integers parse as unsigned and negative ones as signed; one past either 64-bit
    // limit, such as 2^64 = 18446744073709551616, becomes a float, as does any fraction or
    // exponent.
    const Case cases[] = {
        {"0", Json::value_t::number_unsigned},
        {"1", Json::value_t::number_unsigned},
        {"18446744073709551615", Json::value_t::number_unsigned},
        {"18446744073709551616", Json::value_t::number_float},  // beyond 64 bits
        {"-1", Json::value_t::number_integer},
        {"-9223372036854775808", Json::value_t::number_integer},
        {"-9223372036854775809", Json::value_t::number_float},
        {"1.0", Json::value_t::number_float},
        {"1e2", Json::value_t::number_float},
        {"-0.5", Json::value_t::number_float},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text).type(), c.type) << c.text;
}

TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
    // Besides syntax errors, the list refuses leading zeros, a float exponent too large for a
    // double, trailing content, comments, a raw control character or invalid UTF-8 in a string,
    // and a lone surrogate escape.
    const char* const cases[] = {
        "",
        " ",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "{'a':1}",
        "tru",
        "nul",
        "01",
        "1.",
        ".5",
        "+1",
        "NaN",
        "1e999",
        "{} {}",
        "[1] x",
        "// c\n1",
        "\"\x01\"",
        "\"\xFF\"",           // invalid UTF-8 inside a string
        "\"\\ud800\"",        // lone surrogate escape
        "{\"a\" 1}",
    };
    for (const char* text : cases) {
        const auto result = parse(text);
        EXPECT_FALSE(result.has_value()) << "accepted: " << text;
        if (!result) {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

TEST(JsonParse, ErrorTextsGiveThePlaceButNotTheInput) {
    const auto result = parse("{\"token\": \"s3cr3t-value\n\"}");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().find("s3cr3t"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("json.exception"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("at line 2, column"), std::string::npos) << result.error();

    const auto literal = parse("[secretliteral]");
    ASSERT_FALSE(literal.has_value());
    EXPECT_EQ(literal.error().find("secretliteral"), std::string::npos) << literal.error();
    EXPECT_EQ(literal.error().find("secret"), std::string::npos) << literal.error();

    const auto number = parse("[1e99999]");
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().find("99999"), std::string::npos) << number.error();
}

// Depth 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonParse, CapsTheNestingDepth) {
    struct Case {
        std::string text;
        std::size_t max_depth;
        bool accepted;
    };
    // Depth counts open containers: "[{\"a\":[{}]}]" opens four and passes a cap of 4, the next
    // case opens five. A cap of 0 allows only a scalar.
    const Case cases[] = {
        {nested_arrays(64), kDefaultMaxDepth, true},
        {nested_arrays(65), kDefaultMaxDepth, false},
        {nested_objects(64), kDefaultMaxDepth, true},
        {nested_objects(65), kDefaultMaxDepth, false},
        {"[{\"a\":[{}]}]", 4, true},
        {"[{\"a\":[{\"b\":[]}]}]", 4, false},
        {"1", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"[[]]", 1, false},
        {nested_arrays(100'000), kDefaultMaxDepth, false},
        {nested_objects(100'000), kDefaultMaxDepth, false},
        {std::string(100'000, '['), kDefaultMaxDepth, false},  // unterminated as well
    };
    for (const auto& c : cases) {
        ParseOptions options;
        options.max_depth = c.max_depth;
        const auto result = parse(c.text, options);
        EXPECT_EQ(result.has_value(), c.accepted) << c.text.substr(0, 40) << " cap " << c.max_depth;
        // Every refusal under the default cap, including the unterminated 100,000 brackets,
        // reports the depth limit, not a syntax error.
        if (!c.accepted && !result && c.max_depth == kDefaultMaxDepth) {
            EXPECT_EQ(result.error(), "JSON nesting deeper than 64 levels");
        }
        // The ordered parser applies the same cap.
        const auto ordered = parse_ordered(c.text, options);
        EXPECT_EQ(ordered.has_value(), c.accepted);
    }
}

TEST(JsonParse, RepeatedKeysKeepTheLastUnlessRefused) {
    // Without strict options the last value wins; the ordered parse also keeps the key in its
    // first position.
    const auto last = parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(dump_compact(*last), R"({"a":3,"b":2})");
    const auto ordered = parse_ordered(R"({"a":1,"b":2,"a":{"x":1}})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(dump_compact(*ordered), R"({"a":{"x":1},"b":2})");

    ParseOptions strict;
    strict.reject_duplicate_keys = true;
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Duplicates count only within one object, so equal keys in siblings or in parent and child
    // pass, and the empty key is named as ``.
    const Case cases[] = {
        {R"({"a":1,"b":2})", nullptr},
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"a":{"b":1},"c":{"b":2}})", nullptr},             // same key in sibling objects
        {R"({"a":{"b":1,"b":2}})", "duplicate field `b`"},     // nested object
        {R"([{"k":1},{"k":2}])", nullptr},
        {R"([{"k":1,"k":2}])", "duplicate field `k`"},
        {R"({"a":{"a":1}})", nullptr},                          // parent and child
        {R"({"":1,"":2})", "duplicate field ``"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.text, strict);
        const auto result_ordered = parse_ordered(c.text, strict);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.text;
            EXPECT_TRUE(result_ordered.has_value()) << c.text;
        } else {
            ASSERT_FALSE(result.has_value()) << c.text;
            EXPECT_EQ(result.error(), c.error);
            ASSERT_FALSE(result_ordered.has_value()) << c.text;
            EXPECT_EQ(result_ordered.error(), c.error);
        }
    }
}

TEST(JsonParse, OrderedParseKeepsTheTextsOrder) {
    const auto result = parse_ordered(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"p":2}]})");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(dump_compact(*result), R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"p":2}]})");
    // The same text read without order comes out with keys sorted at every level.
    EXPECT_EQ(dump_compact(parsed(R"({"z":1,"a":{"y":2,"b":3}})")), R"({"a":{"b":3,"y":2},"z":1})");
}

// --- strict equality -------------------------------------------------------

TEST(JsonStrictEqual, IntegersNeverEqualFloats) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Floats compare by value, so 1.0 equals 1.00 and 1e2 equals 100.0, while an integer never
    // equals a float; "-0" is a signed zero and equals unsigned 0; object key order does not
    // matter.
    const Case cases[] = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"1.0", "1.0", true},
        {"1.0", "1.00", true},
        {"0", "-0", true},           // unsigned 0 and signed 0
        {"0", "0.0", false},
        {"-1", "-1", true},
        {"-1", "-1.0", false},
        {"18446744073709551615", "-1", false},
        {"1e2", "100", false},
        {"1e2", "100.0", true},
        {"\"1\"", "1", false},
        {"true", "1", false},
        {"null", "null", true},
        {"null", "false", false},
        {"[1,2]", "[1,2]", true},
        {"[1,2]", "[2,1]", false},
        {"[1]", "[1.0]", false},
        {"[1]", "[1,1]", false},
        {R"({"a":1,"b":[1]})", R"({"b":[1],"a":1})", true},
        {R"({"a":1})", R"({"a":1.0})", false},
        {R"({"a":1})", R"({"a":1,"b":1})", false},
        {R"({"a":1})", R"({"b":1})", false},
        {R"({"a":{"b":[{"c":2}]}})", R"({"a":{"b":[{"c":2.0}]}})", false},
        {"{}", "[]", false},
    };
    for (const auto& c : cases) {
        const Json a = parsed(c.a);
        const Json b = parsed(c.b);
        EXPECT_EQ(strict_equal(a, b), c.equal) << c.a << " vs " << c.b;
        // Each pair is checked in both orders and again as ordered values.
        EXPECT_EQ(strict_equal(b, a), c.equal) << c.b << " vs " << c.a;
        const OrderedJson oa = parse_ordered(c.a).value();
        const OrderedJson ob = parse_ordered(c.b).value();
        EXPECT_EQ(strict_equal(oa, ob), c.equal) << c.a << " vs " << c.b << " (ordered)";
    }
}

TEST(JsonStrictEqual, SignedAndUnsignedKindsOfOneValueAreEqual) {
    EXPECT_TRUE(strict_equal(Json(std::int64_t{5}), Json(std::uint64_t{5})));
    EXPECT_TRUE(strict_equal(Json(std::uint64_t{0}), Json(std::int64_t{0})));
    // The same bit pattern is not enough: -1 and 2^64 − 1 differ as values.
    EXPECT_FALSE(strict_equal(Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max())));
    EXPECT_TRUE(strict_equal(Json(std::int64_t{std::numeric_limits<std::int64_t>::max()}),
                             Json(std::uint64_t{std::numeric_limits<std::int64_t>::max()})));
    EXPECT_FALSE(strict_equal(Json(std::int64_t{5}), Json(5.0)));
}

// --- record reader ---------------------------------------------------------

TEST(RecordReader, ReadsEachFieldTypeExactly) {
    // Unknown keys are ignored, and one key can be read as several types.
    const Json record = parsed(R"({
        "s": "text", "t": true, "f": false, "u": 42, "n": -7, "d": 1.5, "di": 3,
        "o": {"k": 1}, "a": [1, "x"], "list": ["p", "q"], "big": 18446744073709551615,
        "unknown": {"ignored": [null]}
    })");
    RecordReader r(record);
    EXPECT_EQ(r.required<std::string>("s"), "text");
    EXPECT_EQ(r.required<bool>("t"), true);
    EXPECT_EQ(r.required<bool>("f"), false);
    EXPECT_EQ(r.required<std::int64_t>("u"), 42);
    EXPECT_EQ(r.required<std::int64_t>("n"), -7);
    EXPECT_EQ(r.required<std::uint64_t>("u"), 42u);
    EXPECT_EQ(r.required<int>("n"), -7);
    EXPECT_EQ(r.required<std::uint64_t>("big"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(r.required<double>("d"), 1.5);
    // A double field takes an integer, converted.
    EXPECT_EQ(r.required<double>("di"), 3.0);  // an integer is a JSON number too
    EXPECT_EQ(r.required<Json::object_t>("o")->size(), 1u);
    EXPECT_EQ(r.required<Json::array_t>("a")->size(), 2u);
    EXPECT_EQ(r.required<Json>("a"), parsed(R"([1,"x"])"));
    EXPECT_EQ(r.required<std::vector<std::string>>("list"), (std::vector<std::string>{"p", "q"}));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.has("unknown"));
    EXPECT_FALSE(r.has("absent"));
}

TEST(RecordReader, RefusesWrongTypesWithTextsThatNameTheKeyOnly) {
    const Json record = parsed(R"({
        "s": "s3cr3t", "t": true, "u": 42, "n": -7, "d": 1.5, "nul": null, "o": {}, "a": [],
        "big": 18446744073709551615, "list": ["p", 7]
    })");
    struct Case {
        std::function<void(RecordReader&)> read;
        std::string error;
    };
    // Messages name the key and the expected and found kinds, never a value. Range is checked
    // against the target type, so 42 fits uint8_t, while -7 does not fit uint64_t and 2^64 − 1
    // does not fit int64_t.
    const Case cases[] = {
        {[](RecordReader& r) { r.required<std::string>("missing"); }, "missing field `missing`"},
        {[](RecordReader& r) { r.required<std::string>("nul"); },
         "invalid type for field `nul`: expected a string, found null"},
        {[](RecordReader& r) { r.required<Json>("nul"); },
         "invalid type for field `nul`: expected a value, found null"},
        {[](RecordReader& r) { r.required<std::string>("u"); },
         "invalid type for field `u`: expected a string, found an integer"},
        {[](RecordReader& r) { r.required<bool>("s"); },
         "invalid type for field `s`: expected a boolean, found a string"},
        {[](RecordReader& r) { r.required<std::int64_t>("d"); },
         "invalid type for field `d`: expected an integer, found a float"},
        {[](RecordReader& r) { r.required<std::int64_t>("t"); },
         "invalid type for field `t`: expected an integer, found a boolean"},
        {[](RecordReader& r) { r.required<std::uint64_t>("n"); },
         "invalid value for field `n`: integer out of range"},
        {[](RecordReader& r) { r.required<std::int64_t>("big"); },
         "invalid value for field `big`: integer out of range"},
        {[](RecordReader& r) { r.required<std::uint8_t>("u"); }, ""},  // 42 fits
        {[](RecordReader& r) { r.required<double>("s"); },
         "invalid type for field `s`: expected a number, found a string"},
        {[](RecordReader& r) { r.required<Json::object_t>("a"); },
         "invalid type for field `a`: expected an object, found an array"},
        {[](RecordReader& r) { r.required<Json::array_t>("o"); },
         "invalid type for field `o`: expected an array, found an object"},
        {[](RecordReader& r) { r.required<std::vector<std::string>>("list"); },
         "invalid type for field `list`: expected a string, found an integer"},
        {[](RecordReader& r) { r.optional<std::string>("nul"); },
         "invalid type for field `nul`: expected a string, found null"},
        {[](RecordReader& r) { r.optional<std::string>("nul", "default"); },
         "invalid type for field `nul`: expected a string, found null"},
        {[](RecordReader& r) { r.optional_nullable<std::string>("u"); },
         "invalid type for field `u`: expected a string, found an integer"},
        {[](RecordReader& r) { r.optional_nullable<std::string>("nul"); }, ""},
        {[](RecordReader& r) { r.optional<std::string>("missing"); }, ""},
    };
    for (const auto& c : cases) {
        // A fresh reader per case, so an earlier error cannot hide a later one.
        RecordReader r(record);
        c.read(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.ok(), c.error.empty());
        EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos);
    }
}

TEST(RecordReader, OptionalKeysTakeTheirDefaultWhenAbsent) {
    const Json record = parsed(R"({"present": "yes", "nul": null, "n": 5})");
    RecordReader r(record);
    // Without a default, an absent key gives nullopt; optional_nullable treats a present null like
    // an absent key.
    EXPECT_EQ(r.optional<std::string>("absent", "fallback"), "fallback");
    EXPECT_EQ(r.optional<std::string>("present", "fallback"), "yes");
    EXPECT_EQ(r.optional<std::int64_t>("absent", 9), 9);
    EXPECT_EQ(r.optional("n", std::int64_t{9}), 5);
    EXPECT_EQ(r.optional<bool>("absent", true), true);
    EXPECT_EQ(r.optional<std::string>("absent"), std::nullopt);
    EXPECT_EQ(r.optional<std::string>("present"), "yes");
    EXPECT_EQ(r.optional_nullable<std::string>("nul"), std::nullopt);
    EXPECT_EQ(r.optional_nullable<std::string>("absent"), std::nullopt);
    EXPECT_EQ(r.optional_nullable<std::string>("present"), "yes");
    EXPECT_TRUE(r.ok()) << r.error();
    // A present null is a wrong type for a plain optional key; the default comes back.
    EXPECT_EQ(r.optional<std::string>("nul", "fallback"), "fallback");
    EXPECT_FALSE(r.ok());
}

TEST(RecordReader, TheFirstProblemWins) {
    // The first error stays even when later reads fail or the caller calls fail(); later fields
    // still return their values.
    const Json record = parsed(R"({"a": 1, "b": "x"})");
    RecordReader r(record);
    EXPECT_EQ(r.required<std::string>("a"), std::nullopt);
    EXPECT_EQ(r.required<std::string>("missing"), std::nullopt);
    EXPECT_EQ(r.required<std::string>("b"), "x");  // later fields still read
    r.fail("caller's own problem");
    EXPECT_EQ(r.error(), "invalid type for field `a`: expected a string, found an integer");

    RecordReader first_by_caller(record);
    // A caller's own fail() counts as the first problem too.
    first_by_caller.fail("unknown state");
    first_by_caller.required<std::string>("missing");
    EXPECT_EQ(first_by_caller.error(), "unknown state");
}

TEST(RecordReader, NestedRecordsAndListsFailTheirParentWithTheKey) {
    const auto read_name = [](const Json& value) -> std::expected<std::string, std::string> {
        RecordReader r(value);
        auto name = r.required<std::string>("name");
        if (!r.ok()) return std::unexpected(r.error());
        return *name;
    };
    const Json record = parsed(R"({"good": [{"name": "a"}, {"name": "b"}], "bad": [{"name": "a"}, {"name": 2}, {}]})");

    RecordReader r(record);
    // each runs the function on every element and collects the results; an absent optional array
    // gives nullopt with no error.
    EXPECT_EQ(r.each<std::string>("good", r.required<Json::array_t>("good"), read_name),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.each<std::string>("absent", r.optional<Json::array_t>("absent"), read_name), std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    // The first element that does not read ends the list and fails the parent.
    EXPECT_EQ(r.each<std::string>("bad", r.required<Json::array_t>("bad"), read_name), std::nullopt);
    // The element's error is prefixed with the list's key and ": ".
    EXPECT_EQ(r.error(), "bad: invalid type for field `name`: expected a string, found an integer");

    RecordReader one(record);
    // nested passes a value through, or prefixes an error with the key, here "user".
    EXPECT_EQ(one.nested<std::string>("user", std::expected<std::string, std::string>("x")), "x");
    EXPECT_EQ(one.nested<std::string>("user", std::unexpected(std::string("missing field `name`"))), std::nullopt);
    EXPECT_EQ(one.error(), "user: missing field `name`");
}

TEST(RecordReader, ARecordMustBeAnObject) {
    const char* const cases[][2] = {
        {"[]", "invalid type: expected an object, found an array"},
        {"null", "invalid type: expected an object, found null"},
        {"\"x\"", "invalid type: expected an object, found a string"},
        {"1.5", "invalid type: expected an object, found a float"},
    };
    // A non-object record starts failed: optional reads give their defaults, required ones
    // nullopt, and the error describes the whole record without a key.
    for (const auto& c : cases) {
        const Json value = parsed(c[0]);
        RecordReader r(value);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.optional<std::string>("k", "d"), "d");
        EXPECT_EQ(r.required<std::string>("k"), std::nullopt);
        EXPECT_EQ(r.error(), c[1]);
    }
}

}  // namespace
}  // namespace halvix::common::json
