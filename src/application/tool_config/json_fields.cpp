/*
 * Builds the error texts and typed lookups for strict JSON record reading. open checks that a
 * value is an object and wraps a pointer to it, find gives raw member access, and the required_*
 * readers and optional_bool add a presence check and an exact type check on top of find. Error
 * texts name the dotted path through path_of, so a reader opened with where "tools.codex" reports
 * "missing field `tokenSource` at tools.codex" or "... expected a string at
 * tools.codex.tokenSource". The reader keeps only a pointer to the opened value, so that value
 * must outlive the reader and every member pointer it hands out.
 */
#include "application/tool_config/json_fields.hpp"

#include <fmt/core.h>

#include "common/try.hpp"

namespace halvix::application::tool_config::json_fields {

// With found "x" and expected {"a", "b"} the loop gives "unknown variant `x`, expected one of `a`,
// `b`"; a single name skips "one of ".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
    std::string text = fmt::format("unknown variant `{}`, expected ", found);
    if (expected.size() > 1) text += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", expected[i]);
    }
    return text;
}

std::expected<ObjectReader, std::string> ObjectReader::open(const Json& value, std::string where) {
    if (!value.is_object()) {
        // The " at where" suffix is left off for the top level, so a non-object there reads just
        // "invalid type: <kind>, expected an object".
        return std::unexpected(fmt::format("invalid type: {}, expected an object{}", common::json::type_description(value),
                                           where.empty() ? std::string() : " at " + where));
    }
    return ObjectReader(value, std::move(where));
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    // Points into the opened object itself; the member is not copied.
    return it == object_->end() ? nullptr : &*it;
}

std::string ObjectReader::path_of(std::string_view key) const {
    return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
}

std::string ObjectReader::wrong_type(std::string_view key, const Json& value, std::string_view what) const {
    return fmt::format("invalid type: {}, expected {} at {}", common::json::type_description(value), what, path_of(key));
}

std::expected<const Json*, std::string> ObjectReader::required(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr) {
        // Unlike wrong_type, the key is shown on its own and the object's path follows "at", which
        // is omitted at the top level.
        return std::unexpected(where_.empty() ? fmt::format("missing field `{}`", key)
                                              : fmt::format("missing field `{}` at {}", key, where_));
    }
    return member;
}

std::expected<std::string, std::string> ObjectReader::required_string(std::string_view key) const {
    HALVIX_TRY(const Json* member, required(key));
    if (!member->is_string()) return std::unexpected(wrong_type(key, *member, "a string"));
    return member->get<std::string>();
}

std::expected<bool, std::string> ObjectReader::required_bool(std::string_view key) const {
    HALVIX_TRY(const Json* member, required(key));
    if (!member->is_boolean()) return std::unexpected(wrong_type(key, *member, "a boolean"));
    return member->get<bool>();
}

std::expected<const Json*, std::string> ObjectReader::required_object(std::string_view key) const {
    HALVIX_TRY(const Json* member, required(key));
    if (!member->is_object()) return std::unexpected(wrong_type(key, *member, "an object"));
    return member;
}

std::expected<const Json*, std::string> ObjectReader::required_array(std::string_view key) const {
    HALVIX_TRY(const Json* member, required(key));
    if (!member->is_array()) return std::unexpected(wrong_type(key, *member, "an array"));
    return member;
}

// A present null is not treated as absent: it fails as a wrong type instead of giving fallback.
std::expected<bool, std::string> ObjectReader::optional_bool(std::string_view key, bool fallback) const {
    const Json* member = find(key);
    if (member == nullptr) return fallback;
    if (!member->is_boolean()) return std::unexpected(wrong_type(key, *member, "a boolean"));
    return member->get<bool>();
}

}  // namespace halvix::application::tool_config::json_fields
