#pragma once
// Strict reading of JSON records: a required key must be present with a value of
// exactly its JSON type (no conversions, null is never a value of another type);
// keys the record does not name are ignored. Used by the readers of this module,
// whose error texts name the dotted path of the value ("invalid type: null,
// expected a string at tools.codex.tokenSource"); common::json::RecordReader words
// its errors per field and does not know the path, so it cannot stand in here.
// Kinds of values are named by common::json::type_description.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace halvix::application::tool_config::json_fields {

using common::json::Json;

// "unknown variant `x`, expected one of `a`, `b`" (or "... expected `a`" for one).
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// Reads the members of one JSON object. `where` names the object in error texts
// ("" for the top level, else a dotted path such as "tools.codex").
class ObjectReader {
public:
    // Fails unless `value` is an object.
    static std::expected<ObjectReader, std::string> open(const Json& value, std::string where);

    // The member, or nullptr when the key is absent.
    [[nodiscard]] const Json* find(std::string_view key) const;

    std::expected<const Json*, std::string> required(std::string_view key) const;
    std::expected<std::string, std::string> required_string(std::string_view key) const;
    std::expected<bool, std::string> required_bool(std::string_view key) const;
    std::expected<const Json*, std::string> required_object(std::string_view key) const;
    std::expected<const Json*, std::string> required_array(std::string_view key) const;
    // Absent gives `fallback`; present must be a boolean (null included in "wrong type").
    std::expected<bool, std::string> optional_bool(std::string_view key, bool fallback) const;

    // "where.key" (or "key" at the top level).
    [[nodiscard]] std::string path_of(std::string_view key) const;
    // "invalid type: <kind>, expected <what> at <path>".
    [[nodiscard]] std::string wrong_type(std::string_view key, const Json& value, std::string_view what) const;

private:
    ObjectReader(const Json& object, std::string where) : object_(&object), where_(std::move(where)) {}
    const Json* object_;
    std::string where_;
};

}  // namespace halvix::application::tool_config::json_fields
