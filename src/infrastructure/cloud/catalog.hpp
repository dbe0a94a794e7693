#pragma once
// The organisation's MCP catalog as the manager publishes it: the records of one
// catalog entry, how a raw entry is read and checked, and the normalised entry
// the catalog paging keeps. Everything here is pure.
//
// Reading: members not listed are ignored; a required member missing or null,
// or any member of the wrong JSON type, makes the record unreadable; an optional
// member that is null counts as absent. Enumerated texts compare exactly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::infrastructure::cloud {

// The one refusal of an unreadable or invalid catalog entry.
inline constexpr std::string_view kCatalogResponseInvalid = "カタログ応答が不正です";

struct CatalogTool {
    std::optional<std::string> id;
    std::string name;
    std::string description;
    bool allowed = false;
    std::optional<std::string> review_status;
    std::optional<common::json::Json> input_schema;  // an object
    std::optional<std::string> risk_level;
    std::optional<std::string> access_mode;
    std::optional<std::vector<std::string>> labels;
};

struct CatalogInputField {
    std::string key;
    std::string label;
    std::optional<std::string> placeholder;
    std::optional<std::string> description;
    std::string field_type;
    std::string target;
    std::optional<std::string> default_value;
    std::optional<bool> managed;
};

struct CatalogConnectionTemplate {
    std::string transport_type;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::string auth_type;
    std::vector<CatalogInputField> input_fields;  // empty when the member is missing
    std::optional<std::vector<std::string>> oauth_scopes;
};

struct CatalogPermissions {
    bool read = false;
    bool write = false;
    bool execute = false;
};

struct CatalogPiiPolicy {
    std::string request;
    std::string response;
};

struct CatalogItem {
    std::string id;
    std::optional<std::string> manager_canonical_catalog_id;
    std::optional<std::string> source;
    std::optional<std::string> cloud_slug;
    std::optional<std::uint64_t> cloud_version;
    std::string name;
    std::string description;
    std::optional<std::string> icon_url;
    std::string status;
    CatalogPermissions permissions;
    std::string transport_type;
    std::string auth_type;
    std::vector<CatalogInputField> input_fields;
    std::vector<CatalogTool> tools;
    CatalogConnectionTemplate connection_template;
    std::optional<common::json::Json> sync_status;  // any value but null
    std::optional<CatalogPiiPolicy> pii_policy;
};

// Reading by the rules above; none when the value does not read.
std::optional<CatalogItem> read_catalog_item(const common::json::Json& value);

// The entry written back with the manager's member names.
common::json::Json to_json(const CatalogItem& item);

// Name not empty; riskLevel absent or LOW/MEDIUM/HIGH; accessMode absent or
// READ/WRITE/UNKNOWN/READ_WRITE.
[[nodiscard]] bool valid_catalog_tool(const CatalogTool& tool);
// key and label not empty; fieldType url/path/plain/masked/number; target env/arg.
[[nodiscard]] bool valid_input_field(const CatalogInputField& field);
// request and response each OFF/MASK/BLOCK/DETECT.
[[nodiscard]] bool valid_catalog_pii_policy(const CatalogPiiPolicy& policy);

// Reads one raw entry, sets its source to `source`, checks it and returns it
// written back; "カタログ応答が不正です" when it does not read or a check fails.
std::expected<common::json::Json, std::string> normalize_catalog_item(const common::json::Json& item,
                                                                       std::string_view source);

}  // namespace halvix::infrastructure::cloud
