#include "infrastructure/cloud/catalog.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;

// Reads the members of one JSON object; the first missing required member or
// wrongly typed member marks the whole record unreadable.
class ObjectReader {
public:
    explicit ObjectReader(const Json& value) : object_(value.is_object() ? &value : nullptr), ok_(object_ != nullptr) {}

    [[nodiscard]] bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    // The member, or null when it is missing or null (a required one then fails).
    const Json* get(std::string_view key, bool required) {
        if (!ok_) return nullptr;
        const auto it = object_->find(key);
        if (it == object_->end() || it->is_null()) {
            if (required) ok_ = false;
            return nullptr;
        }
        return &*it;
    }

    std::string text(std::string_view key) {
        auto value = optional_text(key, true);
        return value ? std::move(*value) : std::string{};
    }
    std::optional<std::string> optional_text(std::string_view key, bool required = false) {
        const Json* value = get(key, required);
        if (value == nullptr) return std::nullopt;
        if (!value->is_string()) {
            ok_ = false;
            return std::nullopt;
        }
        return value->get<std::string>();
    }
    bool boolean(std::string_view key) {
        auto value = optional_boolean(key, true);
        return value.value_or(false);
    }
    std::optional<bool> optional_boolean(std::string_view key, bool required = false) {
        const Json* value = get(key, required);
        if (value == nullptr) return std::nullopt;
        if (!value->is_boolean()) {
            ok_ = false;
            return std::nullopt;
        }
        return value->get<bool>();
    }
    std::optional<std::uint64_t> optional_unsigned(std::string_view key) {
        const Json* value = get(key, false);
        if (value == nullptr) return std::nullopt;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        }
        ok_ = false;
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> optional_texts(std::string_view key, bool required = false) {
        return optional_list<std::string>(key, required, [](const Json& element) -> std::optional<std::string> {
            if (!element.is_string()) return std::nullopt;
            return element.get<std::string>();
        });
    }

    template <typename T, typename ReadOne>
    std::optional<std::vector<T>> optional_list(std::string_view key, bool required, ReadOne read_one) {
        const Json* value = get(key, required);
        if (value == nullptr) return std::nullopt;
        if (!value->is_array()) {
            ok_ = false;
            return std::nullopt;
        }
        std::vector<T> out;
        out.reserve(value->size());
        for (const Json& element : *value) {
            auto one = read_one(element);
            if (!one) {
                ok_ = false;
                return std::nullopt;
            }
            out.push_back(std::move(*one));
        }
        return out;
    }

private:
    const Json* object_;
    bool ok_;
};

std::optional<CatalogInputField> read_input_field(const Json& value) {
    ObjectReader r(value);
    CatalogInputField field;
    field.key = r.text("key");
    field.label = r.text("label");
    field.placeholder = r.optional_text("placeholder");
    field.description = r.optional_text("description");
    field.field_type = r.text("fieldType");
    field.target = r.text("target");
    field.default_value = r.optional_text("defaultValue");
    field.managed = r.optional_boolean("managed");
    if (!r.ok()) return std::nullopt;
    return field;
}

std::optional<CatalogTool> read_tool(const Json& value) {
    ObjectReader r(value);
    CatalogTool tool;
    tool.id = r.optional_text("id");
    tool.name = r.text("name");
    tool.description = r.text("description");
    tool.allowed = r.boolean("allowed");
    tool.review_status = r.optional_text("reviewStatus");
    if (const Json* schema = r.get("inputSchema", false)) {
        if (schema->is_object()) {
            tool.input_schema = *schema;
        } else {
            r.fail();
        }
    }
    tool.risk_level = r.optional_text("riskLevel");
    tool.access_mode = r.optional_text("accessMode");
    tool.labels = r.optional_texts("labels");
    if (!r.ok()) return std::nullopt;
    return tool;
}

std::optional<CatalogPermissions> read_permissions(const Json& value) {
    ObjectReader r(value);
    CatalogPermissions permissions;
    permissions.read = r.boolean("read");
    permissions.write = r.boolean("write");
    permissions.execute = r.boolean("execute");
    if (!r.ok()) return std::nullopt;
    return permissions;
}

std::optional<CatalogPiiPolicy> read_pii_policy(const Json& value) {
    ObjectReader r(value);
    CatalogPiiPolicy policy;
    policy.request = r.text("request");
    policy.response = r.text("response");
    if (!r.ok()) return std::nullopt;
    return policy;
}

std::optional<CatalogConnectionTemplate> read_template(const Json& value) {
    ObjectReader r(value);
    CatalogConnectionTemplate t;
    t.transport_type = r.text("transportType");
    t.command = r.optional_text("command");
    t.args = r.optional_texts("args", true).value_or(std::vector<std::string>{});
    t.url = r.optional_text("url");
    t.auth_type = r.text("authType");
    if (r.ok() && value.contains("inputFields") && value.at("inputFields").is_null()) {
        r.fail();  // may be missing, but not null
    }
    t.input_fields = r.optional_list<CatalogInputField>("inputFields", false, read_input_field)
                         .value_or(std::vector<CatalogInputField>{});
    t.oauth_scopes = r.optional_texts("oauthScopes");
    if (!r.ok()) return std::nullopt;
    return t;
}

template <typename T, typename ReadOne>
std::optional<T> read_nested(ObjectReader& r, std::string_view key, bool required, ReadOne read_one) {
    const Json* value = r.get(key, required);
    if (value == nullptr) return std::nullopt;
    auto one = read_one(*value);
    if (!one) r.fail();
    return one;
}

Json optional_or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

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
    Json out{{"transportType", t.transport_type},
             {"command", optional_or_null(t.command)},
             {"args", t.args},
             {"url", optional_or_null(t.url)},
             {"authType", t.auth_type},
             {"inputFields", to_json(t.input_fields)}};
    if (t.oauth_scopes) out["oauthScopes"] = *t.oauth_scopes;
    return out;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

bool valid_transport(std::string_view value) { return one_of(value, {"SSE", "STREAMABLE_HTTP", "STDIO"}); }
bool valid_auth(std::string_view value) { return one_of(value, {"NONE", "OAUTH", "BEARER", "API_KEY"}); }
bool valid_pii_value(std::string_view value) { return one_of(value, {"OFF", "MASK", "BLOCK", "DETECT"}); }

bool all_valid_fields(const std::vector<CatalogInputField>& fields) {
    return std::ranges::all_of(fields, [](const CatalogInputField& f) { return valid_input_field(f); });
}

}  // namespace

std::optional<CatalogItem> read_catalog_item(const Json& value) {
    ObjectReader r(value);
    CatalogItem item;
    item.id = r.text("id");
    item.manager_canonical_catalog_id = r.optional_text("managerCanonicalCatalogId");
    item.source = r.optional_text("source");
    item.cloud_slug = r.optional_text("cloudSlug");
    item.cloud_version = r.optional_unsigned("cloudVersion");
    item.name = r.text("name");
    item.description = r.text("description");
    item.icon_url = r.optional_text("iconUrl");
    item.status = r.text("status");
    if (auto permissions = read_nested<CatalogPermissions>(r, "permissions", true, read_permissions)) {
        item.permissions = *permissions;
    }
    item.transport_type = r.text("transportType");
    item.auth_type = r.text("authType");
    item.input_fields = r.optional_list<CatalogInputField>("inputFields", true, read_input_field)
                            .value_or(std::vector<CatalogInputField>{});
    item.tools = r.optional_list<CatalogTool>("tools", true, read_tool).value_or(std::vector<CatalogTool>{});
    if (auto t = read_nested<CatalogConnectionTemplate>(r, "connectionTemplate", true, read_template)) {
        item.connection_template = std::move(*t);
    }
    if (const Json* sync_status = r.get("syncStatus", false)) item.sync_status = *sync_status;
    item.pii_policy = read_nested<CatalogPiiPolicy>(r, "piiPolicy", false, read_pii_policy);
    if (!r.ok()) return std::nullopt;
    return item;
}

Json to_json(const CatalogItem& item) {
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
    return !tool.name.empty() && (!tool.risk_level || one_of(*tool.risk_level, {"LOW", "MEDIUM", "HIGH"})) &&
           (!tool.access_mode || one_of(*tool.access_mode, {"READ", "WRITE", "UNKNOWN", "READ_WRITE"}));
}

bool valid_input_field(const CatalogInputField& field) {
    return !field.key.empty() && !field.label.empty() &&
           one_of(field.field_type, {"url", "path", "plain", "masked", "number"}) &&
           one_of(field.target, {"env", "arg"});
}

bool valid_catalog_pii_policy(const CatalogPiiPolicy& policy) {
    return valid_pii_value(policy.request) && valid_pii_value(policy.response);
}

std::expected<Json, std::string> normalize_catalog_item(const Json& raw, std::string_view source) {
    auto item = read_catalog_item(raw);
    if (!item) return std::unexpected(std::string(kCatalogResponseInvalid));
    item->source = std::string(source);
    const bool accepted =
        !item->id.empty() && one_of(*item->source, {"cloud", "manager"}) &&
        one_of(item->status, {"disabled", "request_required", "available"}) && valid_transport(item->transport_type) &&
        valid_auth(item->auth_type) && valid_transport(item->connection_template.transport_type) &&
        valid_auth(item->connection_template.auth_type) && all_valid_fields(item->connection_template.input_fields) &&
        (!item->pii_policy || valid_catalog_pii_policy(*item->pii_policy)) &&
        std::ranges::all_of(item->tools, [](const CatalogTool& t) { return valid_catalog_tool(t); }) &&
        all_valid_fields(item->input_fields);
    if (!accepted) return std::unexpected(std::string(kCatalogResponseInvalid));
    try {
        return to_json(*item);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace halvix::infrastructure::cloud
