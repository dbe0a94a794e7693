/*
 * Turns a catalog entry received as JSON into a checked, re-serialised JSON entry.
 * `read_catalog_item` maps the raw object onto a CatalogItem with a RecordReader, using small
 * readers for nested input fields, tools, permissions, PII policy and connection template.
 * `normalize_catalog_item` then stamps the given source, checks each enumerated field against its
 * allowed words, and writes the item back with the `to_json` overloads. A failed read or check
 * yields the single kCatalogResponseInvalid text, so the caller cannot tell which field was wrong.
 */
#include "infrastructure/cloud/catalog.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;
using common::json::RecordReader;

// Shared tail of the nested readers: when the reader reports a failure, its error replaces the
// partly filled record.
template <class T>
std::expected<T, std::string> result(const RecordReader& r, T record) {
    if (!r.ok()) return std::unexpected(r.error());
    return record;
}

std::expected<CatalogInputField, std::string> read_input_field(const Json& value) {
    RecordReader r(value);
    CatalogInputField field;
    // The value_or defaults only keep the record fillable after a failed read; `result` then
    // discards such a record.
    field.key = r.required<std::string>("key").value_or("");
    field.label = r.required<std::string>("label").value_or("");
    field.placeholder = r.optional_nullable<std::string>("placeholder");
    field.description = r.optional_nullable<std::string>("description");
    field.field_type = r.required<std::string>("fieldType").value_or("");
    field.target = r.required<std::string>("target").value_or("");
    field.default_value = r.optional_nullable<std::string>("defaultValue");
    field.managed = r.optional_nullable<bool>("managed");
    return result(r, std::move(field));
}

std::expected<CatalogTool, std::string> read_tool(const Json& value) {
    RecordReader r(value);
    CatalogTool tool;
    tool.id = r.optional_nullable<std::string>("id");
    tool.name = r.required<std::string>("name").value_or("");
    tool.description = r.required<std::string>("description").value_or("");
    tool.allowed = r.required<bool>("allowed").value_or(false);
    tool.review_status = r.optional_nullable<std::string>("reviewStatus");
    // Only an object is kept; otherwise input_schema stays empty and to_json leaves the key out.
    if (auto schema = r.optional_nullable<Json::object_t>("inputSchema")) tool.input_schema = Json(std::move(*schema));
    tool.risk_level = r.optional_nullable<std::string>("riskLevel");
    tool.access_mode = r.optional_nullable<std::string>("accessMode");
    tool.labels = r.optional_nullable<std::vector<std::string>>("labels");
    return result(r, std::move(tool));
}

std::expected<CatalogPermissions, std::string> read_permissions(const Json& value) {
    RecordReader r(value);
    CatalogPermissions permissions;
    permissions.read = r.required<bool>("read").value_or(false);
    permissions.write = r.required<bool>("write").value_or(false);
    permissions.execute = r.required<bool>("execute").value_or(false);
    return result(r, permissions);
}

std::expected<CatalogPiiPolicy, std::string> read_pii_policy(const Json& value) {
    RecordReader r(value);
    CatalogPiiPolicy policy;
    policy.request = r.required<std::string>("request").value_or("");
    policy.response = r.required<std::string>("response").value_or("");
    return result(r, std::move(policy));
}

std::expected<CatalogConnectionTemplate, std::string> read_template(const Json& value) {
    RecordReader r(value);
    CatalogConnectionTemplate t;
    t.transport_type = r.required<std::string>("transportType").value_or("");
    t.command = r.optional_nullable<std::string>("command");
    // Unlike command and url, args must be present.
    t.args = r.required<std::vector<std::string>>("args").value_or(std::vector<std::string>{});
    t.url = r.optional_nullable<std::string>("url");
    t.auth_type = r.required<std::string>("authType").value_or("");
    // May be missing, but not null.
    t.input_fields = r.each<CatalogInputField>("inputFields", r.optional<Json::array_t>("inputFields"),
                                                  read_input_field)
                         .value_or(std::vector<CatalogInputField>{});
    // When no list is read, oauth_scopes stays empty and to_json omits the key.
    t.oauth_scopes = r.optional_nullable<std::vector<std::string>>("oauthScopes");
    return result(r, std::move(t));
}

// Absent optional strings become JSON null, so the keys that use this are always present in the
// output.
Json optional_or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Every input-field key is written, absent values as null, so the output shape does not depend on
// what was missing.
Json to_json(const CatalogInputField& field) {
    return Json{{"key", field.key},
                {"label", field.label},
                {"placeholder", optional_or_null(field.placeholder)},
                {"description", optional_or_null(field.description)},
                {"fieldType", field.field_type},
                {"target", field.target},
                {"defaultValue", optional_or_null(field.default_value)},
                {"managed", field.managed ? Json(*field.managed) : Json(nullptr)}};
}

Json to_json(const std::vector<CatalogInputField>& fields) {
    Json out = Json::array();
    for (const auto& field : fields) out.push_back(to_json(field));
    return out;
}

// Unlike input fields, a tool's optional members are left out when absent rather than written as
// null.
Json to_json(const CatalogTool& tool) {
    Json out{{"name", tool.name}, {"description", tool.description}, {"allowed", tool.allowed}};
    if (tool.id) out["id"] = *tool.id;
    if (tool.review_status) out["reviewStatus"] = *tool.review_status;
    if (tool.input_schema) out["inputSchema"] = *tool.input_schema;
    if (tool.risk_level) out["riskLevel"] = *tool.risk_level;
    if (tool.access_mode) out["accessMode"] = *tool.access_mode;
    if (tool.labels) out["labels"] = *tool.labels;
    return out;
}

Json to_json(const CatalogConnectionTemplate& t) {
    // command and url appear as null when absent; oauthScopes only when set.
    Json out{{"transportType", t.transport_type},
             {"command", optional_or_null(t.command)},
             {"args", t.args},
             {"url", optional_or_null(t.url)},
             {"authType", t.auth_type},
             {"inputFields", to_json(t.input_fields)}};
    if (t.oauth_scopes) out["oauthScopes"] = *t.oauth_scopes;
    return out;
}

// Exact, case-sensitive match against a short list.
bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

bool valid_transport(std::string_view value) { return one_of(value, {"SSE", "STREAMABLE_HTTP", "STDIO"}); }
bool valid_auth(std::string_view value) { return one_of(value, {"NONE", "OAUTH", "BEARER", "API_KEY"}); }
// The words a catalog PII policy may use for request and response.
bool valid_pii_value(std::string_view value) { return one_of(value, {"OFF", "MASK", "BLOCK", "DETECT"}); }

bool all_valid_fields(const std::vector<CatalogInputField>& fields) {
    return std::ranges::all_of(fields, [](const CatalogInputField& f) { return valid_input_field(f); });
}

}  // namespace

// Reads are made one after another regardless of earlier ones. Any failure the reader records
// makes the whole entry none, and the reader's error text is not passed on.
std::optional<CatalogItem> read_catalog_item(const Json& value) {
    RecordReader r(value);
    CatalogItem item;
    item.id = r.required<std::string>("id").value_or("");
    item.manager_canonical_catalog_id = r.optional_nullable<std::string>("managerCanonicalCatalogId");
    item.source = r.optional_nullable<std::string>("source");
    item.cloud_slug = r.optional_nullable<std::string>("cloudSlug");
    item.cloud_version = r.optional_nullable<std::uint64_t>("cloudVersion");
    item.name = r.required<std::string>("name").value_or("");
    item.description = r.required<std::string>("description").value_or("");
    item.icon_url = r.optional_nullable<std::string>("iconUrl");
    item.status = r.required<std::string>("status").value_or("");
    // permissions must be present; when its nested read gives no record, the default stays and the
    // final r.ok() check decides the entry.
    if (auto permissions = r.required<Json>("permissions")) {
        item.permissions = r.nested("permissions", read_permissions(*permissions)).value_or(CatalogPermissions{});
    }
    item.transport_type = r.required<std::string>("transportType").value_or("");
    item.auth_type = r.required<std::string>("authType").value_or("");
    item.input_fields =
        r.each<CatalogInputField>("inputFields", r.required<Json::array_t>("inputFields"), read_input_field)
            .value_or(std::vector<CatalogInputField>{});
    item.tools = r.each<CatalogTool>("tools", r.required<Json::array_t>("tools"), read_tool)
                     .value_or(std::vector<CatalogTool>{});
    // connectionTemplate must be present; the template is replaced only when its nested read
    // yields one.
    if (auto t = r.required<Json>("connectionTemplate")) {
        if (auto read = r.nested("connectionTemplate", read_template(*t))) item.connection_template = std::move(*read);
    }
    item.sync_status = r.optional_nullable<Json>("syncStatus");
    if (auto policy = r.optional_nullable<Json>("piiPolicy")) {
        // piiPolicy is optional; once present, the result of its nested read is stored as r.nested
        // returns it.
        item.pii_policy = r.nested("piiPolicy", read_pii_policy(*policy));
    }
    if (!r.ok()) return std::nullopt;
    return item;
}

Json to_json(const CatalogItem& item) {
    // These keys are always written, iconUrl as null when absent; tools follows, and
    // managerCanonicalCatalogId, source, cloudSlug, cloudVersion, syncStatus and piiPolicy only
    // when set.
    Json out{{"id", item.id},
             {"name", item.name},
             {"description", item.description},
             {"iconUrl", optional_or_null(item.icon_url)},
             {"status", item.status},
             {"permissions",
              {{"read", item.permissions.read}, {"write", item.permissions.write}, {"execute", item.permissions.execute}}},
             {"transportType", item.transport_type},
             {"authType", item.auth_type},
             {"inputFields", to_json(item.input_fields)},
             {"connectionTemplate", to_json(item.connection_template)}};
    Json tools = Json::array();
    for (const auto& tool : item.tools) tools.push_back(to_json(tool));
    out["tools"] = std::move(tools);
    if (item.manager_canonical_catalog_id) out["managerCanonicalCatalogId"] = *item.manager_canonical_catalog_id;
    if (item.source) out["source"] = *item.source;
    if (item.cloud_slug) out["cloudSlug"] = *item.cloud_slug;
    if (item.cloud_version) out["cloudVersion"] = *item.cloud_version;
    if (item.sync_status) out["syncStatus"] = *item.sync_status;
    if (item.pii_policy) {
        out["piiPolicy"] = Json{{"request", item.pii_policy->request}, {"response", item.pii_policy->response}};
    }
    return out;
}

bool valid_catalog_tool(const CatalogTool& tool) {
    // The name must be non-empty; risk level and access mode are optional but, when given, must be
    // one of the listed words.
    return !tool.name.empty() && (!tool.risk_level || one_of(*tool.risk_level, {"LOW", "MEDIUM", "HIGH"})) &&
           (!tool.access_mode || one_of(*tool.access_mode, {"READ", "WRITE", "UNKNOWN", "READ_WRITE"}));
}

bool valid_input_field(const CatalogInputField& field) {
    // Key and label must be non-empty, and field type and target come from fixed lists;
    // placeholder, description and default value are not checked.
    return !field.key.empty() && !field.label.empty() &&
           one_of(field.field_type, {"url", "path", "plain", "masked", "number"}) &&
           one_of(field.target, {"env", "arg"});
}

bool valid_catalog_pii_policy(const CatalogPiiPolicy& policy) {
    // Request and response use the same allowed words.
    return valid_pii_value(policy.request) && valid_pii_value(policy.response);
}

std::expected<Json, std::string> normalize_catalog_item(const Json& raw, std::string_view source) {
    auto item = read_catalog_item(raw);
    if (!item) return std::unexpected(std::string(kCatalogResponseInvalid));
    // The caller's source replaces whatever the raw entry carried, and must itself be "cloud" or
    // "manager" or the entry is refused.
    item->source = std::string(source);
    // The item's own transport, auth type and input fields are checked, and so are those of its
    // connection template; the PII policy only when present.
    const bool accepted =
        !item->id.empty() && one_of(*item->source, {"cloud", "manager"}) &&
        one_of(item->status, {"disabled", "request_required", "available"}) && valid_transport(item->transport_type) &&
        valid_auth(item->auth_type) && valid_transport(item->connection_template.transport_type) &&
        valid_auth(item->connection_template.auth_type) && all_valid_fields(item->connection_template.input_fields) &&
        (!item->pii_policy || valid_catalog_pii_policy(*item->pii_policy)) &&
        std::ranges::all_of(item->tools, [](const CatalogTool& t) { return valid_catalog_tool(t); }) &&
        all_valid_fields(item->input_fields);
    if (!accepted) return std::unexpected(std::string(kCatalogResponseInvalid));
    // If building the JSON throws, its message is returned instead of the generic invalid text.
    try {
        return to_json(*item);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace halvix::infrastructure::cloud
