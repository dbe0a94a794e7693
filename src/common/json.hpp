#pragma once
// JSON on nlohmann-json.
//
// `Json` (nlohmann::json) keeps object members in a std::map, i.e. in ascending
// byte order of their keys: use it for free-form objects. `OrderedJson`
// (nlohmann::ordered_json) keeps insertion order: use it for records whose
// declared fields are written in field order.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvix::common::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 64;

// Compact text (no spaces). Never throws: invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Pretty text: 2-space indent, ": " between key and value, non-ASCII kept as is.
// Never throws (invalid UTF-8 replaced by U+FFFD).
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

struct ParseOptions {
    std::size_t max_depth = kDefaultMaxDepth;  // deeper nesting is refused
    bool reject_duplicate_keys = false;       // otherwise the last member wins
};

// Parses untrusted text. Never throws; the error text says what was wrong.
std::expected<Json, std::string> parse(std::string_view text, ParseOptions options = {});
std::expected<OrderedJson, std::string> parse_ordered(std::string_view text, ParseOptions options = {});

// Equality in which an integer never equals a float (1 != 1.0), recursively.
bool strict_equal(const Json& a, const Json& b);

}  // namespace halvix::common::json
