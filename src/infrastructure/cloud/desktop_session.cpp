/*
 * Reads the manager's session reply into typed records, checks its permission entries, writes it
 * back as the normalised session, and stores identity settings taken from it. Each reader fills
 * its record through one RecordReader and tests r.ok() only at the end. The value_or defaults
 * therefore keep reading going but never leave a failed read. read_desktop_session drives the five
 * record readers for its nested objects and arrays. normalize_desktop_session runs it, then
 * is_valid_permission on each permission entry, then the to_json writers.
 * persist_desktop_session_identity works on the written-back JSON, not on the records.
 */
#include "infrastructure/cloud/desktop_session.hpp"

#include "common/utf8.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::infrastructure::cloud {

namespace json = common::json;
using json::Json;
using json::RecordReader;

namespace {

// Absent optional texts are written as JSON null, so every listed key appears in the written
// record.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A required object read with `read` as a nested record.
template <class T, class Read>
std::optional<T> read_object(RecordReader& reader, const Json& record, std::string_view key, Read read) {
    if (!reader.required<Json::object_t>(key)) return std::nullopt;
    return reader.nested(key, read(record.at(key)));
}

// False both when the key is absent and when its value is not a string, so callers need no
// separate presence test.
bool is_string(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The same test as is_string but for booleans: a missing key or a 0 or 1 number does not count.
bool is_boolean(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}

// Exact, case-sensitive match against the listed texts. A missing or non-string value is false, so
// "tool" or null under "scope" fails.
bool string_is_one_of(const Json& object, std::string_view key, std::initializer_list<std::string_view> allowed) {
    if (!is_string(object, key)) return false;
    const auto& text = object.find(key)->get_ref<const std::string&>();
    for (const auto candidate : allowed) {
        if (text == candidate) return true;
    }
    return false;
}

// A rule needs all three members. For example, {"scope":"TOOL","catalogId":"c1","effect":"DENY"}
// passes, while the same entry with "effect":"BLOCK" does not.
bool is_rule(const Json& entry) {
    return string_is_one_of(entry, "scope", {"TOOL", "CATALOG"}) && is_string(entry, "catalogId") &&
           string_is_one_of(entry, "effect", {"ALLOW", "DENY"});
}

// Only types are checked here: any string mcpServerId and any three booleans pass, including all
// false.
bool is_access_grant(const Json& entry) {
    return is_string(entry, "mcpServerId") && is_boolean(entry, "read") && is_boolean(entry, "write") &&
           is_boolean(entry, "execute");
}

}  // namespace

std::expected<DesktopSessionUser, std::string> read_desktop_session_user(const Json& value) {
    RecordReader r(value);
    DesktopSessionUser user;
    user.id = r.required<std::string>("id").value_or("");
    user.sub = r.required<std::string>("sub").value_or("");
    // optional_nullable lets name and email be absent or null. Both end up as no value and are
    // written back as null.
    user.name = r.optional_nullable<std::string>("name");
    user.email = r.optional_nullable<std::string>("email");
    user.role = r.required<std::string>("role").value_or("");
    if (!r.ok()) return std::unexpected(r.error());
    return user;
}

std::expected<DesktopSessionOrganization, std::string> read_desktop_session_organization(const Json& value) {
    RecordReader r(value);
    DesktopSessionOrganization organization;
    // Every organisation member is optional, so an empty object {} reads as an organisation with
    // no values; only a wrong type fails it.
    organization.id = r.optional_nullable<std::string>("id");
    organization.slug = r.optional_nullable<std::string>("slug");
    organization.name = r.optional_nullable<std::string>("name");
    organization.logo_url = r.optional_nullable<std::string>("logoUrl");
    if (!r.ok()) return std::unexpected(r.error());
    return organization;
}

std::expected<DesktopSessionGroup, std::string> read_desktop_session_group(const Json& value) {
    RecordReader r(value);
    DesktopSessionGroup group;
    group.id = r.required<std::string>("id").value_or("");
    group.name = r.required<std::string>("name").value_or("");
    group.description = r.optional_nullable<std::string>("description");
    group.source = r.required<std::string>("source").value_or("");
    group.provider = r.optional_nullable<std::string>("provider");
    group.external_id = r.optional_nullable<std::string>("externalId");
    group.membership_source = r.required<std::string>("membershipSource").value_or("");
    group.last_synced_at = r.optional_nullable<std::string>("lastSyncedAt");
    if (!r.ok()) return std::unexpected(r.error());
    return group;
}

std::expected<DesktopSessionOrgUnit, std::string> read_desktop_session_org_unit(const Json& value) {
    RecordReader r(value);
    DesktopSessionOrgUnit unit;
    unit.id = r.required<std::string>("id").value_or("");
    unit.name = r.required<std::string>("name").value_or("");
    unit.external_id = r.optional_nullable<std::string>("externalId");
    unit.source = r.required<std::string>("source").value_or("");
    unit.path = r.optional_nullable<std::string>("path");
    unit.parent_id = r.optional_nullable<std::string>("parentId");
    // isPrimary is the one required boolean of a unit: absent or null fails the read rather than
    // meaning false.
    unit.is_primary = r.required<bool>("isPrimary").value_or(false);
    unit.last_synced_at = r.optional_nullable<std::string>("lastSyncedAt");
    if (!r.ok()) return std::unexpected(r.error());
    return unit;
}

std::expected<DesktopSessionFeatures, std::string> read_desktop_session_features(const Json& value) {
    RecordReader r(value);
    DesktopSessionFeatures features;
    features.catalog = r.required<bool>("catalog").value_or(false);
    // The two optional flags default differently: a missing accessRequests reads as false, a
    // missing aiTelemetrySync as true. Both are written back explicitly by to_json.
    features.access_requests = r.optional<bool>("accessRequests", false);
    features.policy_sync = r.required<bool>("policySync").value_or(false);
    features.audit_log_sync = r.required<bool>("auditLogSync").value_or(false);
    features.ai_telemetry_sync = r.optional<bool>("aiTelemetrySync", true);
    features.ai_telemetry_paused_at = r.optional_nullable<std::string>("aiTelemetryPausedAt");
    if (!r.ok()) return std::unexpected(r.error());
    return features;
}

// Members are read in a fixed order and reading goes on after a failure. Whenever any of them
// failed, the reader's error is returned instead of the session.
std::expected<DesktopSession, std::string> read_desktop_session(const Json& value) {
    RecordReader r(value);
    DesktopSession session;
    if (auto user = read_object<DesktopSessionUser>(r, value, "user", read_desktop_session_user)) {
        session.user = std::move(*user);
    }
    if (auto organization =
            read_object<DesktopSessionOrganization>(r, value, "organization", read_desktop_session_organization)) {
        session.organization = std::move(*organization);
    }
    // required yields the array only when it is present as an array, and each is given that result
    // with the group reader for the elements. If each yields nothing, session.groups stays empty
    // and r.ok() reports the failure.
    if (auto groups = r.each<DesktopSessionGroup>("groups", r.required<Json::array_t>("groups"),
                                            read_desktop_session_group)) {
        session.groups = std::move(*groups);
    }
    if (auto units = r.each<DesktopSessionOrgUnit>("orgUnits", r.required<Json::array_t>("orgUnits"),
                                             read_desktop_session_org_unit)) {
        session.org_units = std::move(*units);
    }
    // Permission entries only have to form an array here. Their contents are checked later by
    // normalize_desktop_session through is_valid_permission.
    if (auto permissions = r.required<Json::array_t>("permissions")) session.permissions = std::move(*permissions);
    if (auto features = read_object<DesktopSessionFeatures>(r, value, "features", read_desktop_session_features)) {
        session.features = std::move(*features);
    }
    session.policy_version = r.required<std::string>("policyVersion").value_or("");
    if (!r.ok()) return std::unexpected(r.error());
    return session;
}

Json to_json(const DesktopSessionUser& user) {
    return Json{{"id", user.id},
                {"sub", user.sub},
                {"name", text_or_null(user.name)},
                {"email", text_or_null(user.email)},
                {"role", user.role}};
}

Json to_json(const DesktopSessionOrganization& organization) {
    return Json{{"id", text_or_null(organization.id)},
                {"slug", text_or_null(organization.slug)},
                {"name", text_or_null(organization.name)},
                {"logoUrl", text_or_null(organization.logo_url)}};
}

Json to_json(const DesktopSessionGroup& group) {
    return Json{{"id", group.id},
                {"name", group.name},
                {"description", text_or_null(group.description)},
                {"source", group.source},
                {"provider", text_or_null(group.provider)},
                {"externalId", text_or_null(group.external_id)},
                {"membershipSource", group.membership_source},
                {"lastSyncedAt", text_or_null(group.last_synced_at)}};
}

Json to_json(const DesktopSessionOrgUnit& unit) {
    return Json{{"id", unit.id},
                {"name", unit.name},
                {"externalId", text_or_null(unit.external_id)},
                {"source", unit.source},
                {"path", text_or_null(unit.path)},
                {"parentId", text_or_null(unit.parent_id)},
                {"isPrimary", unit.is_primary},
                {"lastSyncedAt", text_or_null(unit.last_synced_at)}};
}

Json to_json(const DesktopSessionFeatures& features) {
    return Json{{"catalog", features.catalog},
                {"accessRequests", features.access_requests},
                {"policySync", features.policy_sync},
                {"auditLogSync", features.audit_log_sync},
                {"aiTelemetrySync", features.ai_telemetry_sync},
                {"aiTelemetryPausedAt", text_or_null(features.ai_telemetry_paused_at)}};
}

// Groups and units are written in the order received; permissions go back as the stored entries,
// unchanged.
Json to_json(const DesktopSession& session) {
    Json groups = Json::array();
    for (const auto& group : session.groups) groups.push_back(to_json(group));
    Json units = Json::array();
    for (const auto& unit : session.org_units) units.push_back(to_json(unit));
    return Json{{"user", to_json(session.user)},
                {"organization", to_json(session.organization)},
                {"groups", std::move(groups)},
                {"orgUnits", std::move(units)},
                {"permissions", Json(session.permissions)},
                {"features", to_json(session.features)},
                {"policyVersion", session.policy_version}};
}

// For GROUP the choice turns on whether the key "scope" exists, not on its value.
// {"source":"GROUP","scope":null,...} is judged as a rule and fails, even if it also carries a
// full access grant. An unknown source such as "ROLE" is refused.
bool is_valid_permission(const Json& entry) {
    if (!entry.is_object() || !is_string(entry, "source")) return false;
    const auto& source = entry.find("source")->get_ref<const std::string&>();
    const bool has_scope = entry.contains("scope");
    if (source == "USER" || source == "ORG_UNIT") return has_scope && is_rule(entry);
    if (source == "GROUP") return has_scope ? is_rule(entry) : is_access_grant(entry);
    if (source == "INDIVIDUAL") return is_access_grant(entry);
    return false;
}

// Any reading problem is replaced by kInvalidDesktopSession, so the English detail from the
// readers is dropped. A single bad permission entry refuses the whole reply.
std::expected<Json, std::string> normalize_desktop_session(const Json& reply) {
    auto session = read_desktop_session(reply);
    if (!session) return std::unexpected(std::string(kInvalidDesktopSession));
    for (const auto& entry : session->permissions) {
        if (!is_valid_permission(entry)) return std::unexpected(std::string(kInvalidDesktopSession));
    }
    return to_json(*session);
}

// Looks members up in the JSON itself rather than rereading it, so any object shape is accepted
// and missing parts are skipped.
std::expected<void, std::string> persist_desktop_session_identity(sqlite::DesktopDatabase& db, const Json& session) {
    const Json* user_id = nullptr;
    const Json* user_sub = nullptr;
    const Json* organization_id = nullptr;
    if (session.is_object()) {
        if (auto user = session.find("user"); user != session.end() && user->is_object()) {
            if (auto it = user->find("id"); it != user->end()) user_id = &*it;
            if (auto it = user->find("sub"); it != user->end()) user_sub = &*it;
        }
        if (auto org = session.find("organization"); org != session.end() && org->is_object()) {
            if (auto it = org->find("id"); it != org->end()) organization_id = &*it;
        }
    }
    // With no string user id nothing is written and success is returned, leaving earlier identity
    // settings as they were.
    if (user_id == nullptr || !user_id->is_string()) return {};
    if (auto r = db.set_setting(kDesktopManagerUserIdKey, user_id->get_ref<const std::string&>()); !r) return r;
    // A missing or non-string sub leaves a previously stored sub untouched; unlike the
    // organisation id, it is not deleted.
    if (user_sub != nullptr && user_sub->is_string()) {
        if (auto r = db.set_setting(kDesktopManagerUserSubKey, user_sub->get_ref<const std::string&>()); !r) return r;
    }
    // Trimming only decides blankness; the stored value is the untrimmed text. So " org-1 " is
    // saved with its spaces, while "   " deletes the setting.
    if (organization_id != nullptr && organization_id->is_string() &&
        !common::utf8::trim(organization_id->get_ref<const std::string&>()).empty()) {
        return db.set_setting(kDesktopOrganizationIdKey, organization_id->get_ref<const std::string&>());
    }
    return db.delete_setting(kDesktopOrganizationIdKey);
}

}  // namespace halvix::infrastructure::cloud
