#pragma once
// JSON on nlohmann-json.
//
// `Json` (nlohmann::json) keeps object members in a std::map, i.e. in ascending
// byte order of their keys: use it for free-form objects. `OrderedJson`
// (nlohmann::ordered_json) keeps insertion order: use it for records whose
// declared fields are written in field order.
//
// Numbers keep their kind: nlohmann reads a JSON integer without a minus sign
// as unsigned, one with a minus sign as signed, and anything with a fraction or
// exponent (or an integer beyond 64 bits) as a double.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvix::common::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 64;

// Compact text (no spaces). Never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Pretty text: every member and element on a line of its own, 2-space indent,
// ": " between key and value, empty objects and arrays as "{}" and "[]",
// non-ASCII kept as is, no final line feed (callers writing files add one).
// Never throws (invalid UTF-8 replaced by U+FFFD).
//
// Both writers: control characters are escaped as \b \f \n \r \t or \u00xx
// (lower-case hex), "/" and U+007F are not escaped, floats are written in their
// shortest round-trip form with ".0" added to integral values ("1.0", "100.0",
// "0.1") and an exponent from 1e15 up and below 1e-4 ("1e+15", "1e-05"), and
// NaN or infinity is written as null. Each ill-formed UTF-8 unit (see utf8.hpp)
// becomes one U+FFFD, as utf8::to_valid does.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

struct ParseOptions {
    // Deeper nesting is refused before it is built: a top-level array or
    // object is depth 1, so the default admits 64 nested containers.
    std::size_t max_depth = kDefaultMaxDepth;
    bool reject_duplicate_keys = false;  // otherwise the last member wins
};

// Parses untrusted text (the whole text must be one JSON value; no comments).
// Never throws; the error text says what was wrong and where, without
// repeating the input (except a repeated key's name: "duplicate field `k`").
std::expected<Json, std::string> parse(std::string_view text, ParseOptions options = {});
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, ParseOptions options = {});

// Equality in which an integer never equals a float (1 != 1.0), recursively.
// Signed and unsigned integers of the same value are equal; objects are equal
// when they hold the same keys with strictly equal values (member order does
// not matter, also for OrderedJson); arrays element by element.
bool strict_equal(const Json& a, const Json& b);
bool strict_equal(const OrderedJson& a, const OrderedJson& b);

// Short name of a value's JSON type for error texts: "null", "a boolean",
// "an integer", "a float", "a string", "an array", "an object", "binary data".
const char* type_description(const Json& value);

// ---------------------------------------------------------------------------
// Strict reading of records (JSON objects with named fields).
//
// Rules: keys the record does not name are ignored; a required key must be
// present with a value of exactly its JSON type (no conversions; null is a
// wrong type); an optional key that is absent takes its default; the first
// problem makes the whole record unreadable. The reader keeps reading after a
// problem (so call sites stay simple) but only the first error is kept.
//
// Field types and the JSON values they take:
//   std::string          a string
//   bool                 true or false
//   integral types       an integer (signed or unsigned kind) that fits the
//                        type; a float such as 1.0 is refused
//   double               any number, integers included (JSON has one number
//                        type; 1 and 1.0 both read as 1.0)
//   Json                 any value except null
//   Json::object_t       an object
//   Json::array_t        an array
//   std::vector<T>       an array whose every element reads as T
//
// Error texts name the key and the JSON types involved, never the value
// (values may be secrets): "missing field `name`", "invalid type for field
// `name`: expected a string, found null", "invalid value for field `n`:
// integer out of range".
//
// Example:
//     RecordReader r(object);
//     auto token = r.required<std::string>("accessToken");
//     auto expires = r.required<std::int64_t>("expiresAt");
//     auto scope = r.optional<std::string>("scope", "");
//     auto detail = r.optional_nullable<std::string>("detail");
//     if (!r.ok()) return std::unexpected(r.error());
class RecordReader {
public:
    // The record must outlive the reader. A value that is not an object makes
    // the reader fail at once ("invalid type: expected an object, found ...").
    explicit RecordReader(const Json& record);
    explicit RecordReader(Json&&) = delete;

    // Present with exactly the type; absence, null or another type is an error.
    template <class T>
    std::optional<T> required(std::string_view key);

    // Absent: none. Present: must have exactly the type (null is an error).
    template <class T>
    std::optional<T> optional(std::string_view key);

    // Absent: `default_value`. Present: must have exactly the type (null is an
    // error, and gives `default_value`).
    template <class T>
    T optional(std::string_view key, T default_value);

    // Absent or null: none. Otherwise must have exactly the type.
    template <class T>
    std::optional<T> optional_nullable(std::string_view key);

    // Whether the key is present (with any value, null included).
    [[nodiscard]] bool has(std::string_view key) const;

    // Records a problem the caller found (for example a value outside its
    // allowed set); ignored when an earlier problem is already recorded.
    void fail(std::string message);

    // The outcome of reading the record nested at `key` (or one element of the
    // list there) with a reader of its own: its value, or none after failing
    // this reader with "<key>: <its error>".
    template <class T>
    std::optional<T> nested(std::string_view key, std::expected<T, std::string> outcome);

    // Each element of `list`, the array at `key`, read with `read_one` as a
    // nested record; none when `list` is none or an element does not read.
    template <class T, class ReadOne>
    std::optional<std::vector<T>> each(std::string_view key, const std::optional<Json::array_t>& list,
                                       ReadOne read_one);

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    [[nodiscard]] const Json* find(std::string_view key) const;
    template <class T>
    std::optional<T> read(std::string_view key, const Json& value);

    const Json::object_t* object_ = nullptr;
    std::string error_;
};

namespace detail {

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

enum class Problem { kNone, kType, kRange };

// Reads `value` as T without conversions. On failure sets `problem`, `expected`
// to the wanted JSON type and `found` to the value that did not fit (an array
// element for std::vector fields).
template <class T>
std::optional<T> read_as(const Json& value, Problem& problem, const char*& expected, const Json*& found) {
    if constexpr (std::is_same_v<T, std::string>) {
        expected = "a string";
        if (value.is_string()) return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        expected = "a boolean";
        if (value.is_boolean()) return value.get<bool>();
    } else if constexpr (kIsInteger<T>) {
        expected = "an integer";
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (std::in_range<T>(v)) return static_cast<T>(v);
            problem = Problem::kRange;
            found = &value;
            return std::nullopt;
        }
        if (value.is_number_integer()) {
            const auto v = value.get<std::int64_t>();
            if (std::in_range<T>(v)) return static_cast<T>(v);
            problem = Problem::kRange;
            found = &value;
            return std::nullopt;
        }
    } else if constexpr (std::is_same_v<T, double>) {
        expected = "a number";
        if (value.is_number()) return value.get<double>();
    } else if constexpr (std::is_same_v<T, Json>) {
        expected = "a value";
        if (!value.is_null()) return value;
    } else if constexpr (std::is_same_v<T, Json::object_t>) {
        expected = "an object";
        if (value.is_object()) return value.get_ref<const Json::object_t&>();
    } else if constexpr (std::is_same_v<T, Json::array_t>) {
        expected = "an array";
        if (value.is_array()) return value.get_ref<const Json::array_t&>();
    } else if constexpr (kIsVector<T>) {
        expected = "an array";
        if (value.is_array()) {
            T out;
            out.reserve(value.size());
            for (const auto& element : value) {
                auto item = read_as<typename T::value_type>(element, problem, expected, found);
                if (!item) return std::nullopt;
                out.push_back(std::move(*item));
            }
            return out;
        }
    } else {
        static_assert(kIsVector<T>, "RecordReader: unsupported field type");
    }
    problem = Problem::kType;
    found = &value;
    return std::nullopt;
}

std::string describe_problem(std::string_view key, Problem problem, const char* expected, const Json& found);

}  // namespace detail

template <class T>
std::optional<T> RecordReader::read(std::string_view key, const Json& value) {
    detail::Problem problem = detail::Problem::kNone;
    const char* expected = "";
    const Json* found = &value;
    auto result = detail::read_as<T>(value, problem, expected, found);
    if (!result) fail(detail::describe_problem(key, problem, expected, *found));
    return result;
}

template <class T>
std::optional<T> RecordReader::required(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) {
        fail("missing field `" + std::string(key) + "`");
        return std::nullopt;
    }
    return read<T>(key, *value);
}

template <class T>
std::optional<T> RecordReader::optional(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr) return std::nullopt;
    return read<T>(key, *value);
}

template <class T>
T RecordReader::optional(std::string_view key, T default_value) {
    const Json* value = find(key);
    if (value == nullptr) return default_value;
    auto result = read<T>(key, *value);
    return result ? std::move(*result) : std::move(default_value);
}

template <class T>
std::optional<T> RecordReader::optional_nullable(std::string_view key) {
    const Json* value = find(key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return read<T>(key, *value);
}

template <class T>
std::optional<T> RecordReader::nested(std::string_view key, std::expected<T, std::string> outcome) {
    if (!outcome) {
        fail(std::string(key) + ": " + outcome.error());
        return std::nullopt;
    }
    return std::move(*outcome);
}

template <class T, class ReadOne>
std::optional<std::vector<T>> RecordReader::each(std::string_view key, const std::optional<Json::array_t>& list,
                                                 ReadOne read_one) {
    if (!list) return std::nullopt;
    std::vector<T> out;
    out.reserve(list->size());
    for (const Json& element : *list) {
        auto one = nested<T>(key, read_one(element));
        if (!one) return std::nullopt;
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace halvix::common::json
