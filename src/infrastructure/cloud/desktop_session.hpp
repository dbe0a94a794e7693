#pragma once
// The desktop session: the manager's account of the signed-in user as this
// desktop sees it (GET /api/desktop/v1/session). It is fetched anew for each
// request of the page and not kept; three identity settings are taken from it.
//
// Reading rules: a required field must be present with its JSON type (absent,
// null or another type makes the reply invalid); an optional text may be
// absent, null or a string; keys a record does not list are ignored and dropped.
// Written back (the normalised session), every listed key is present, absent
// optional texts are null, and the keys of every object are in byte order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::infrastructure::cloud {

inline constexpr std::string_view kInvalidDesktopSession = "管理サーバーからの応答フォーマットが不正です";

// The identity settings written from a session.
inline constexpr std::string_view kDesktopManagerUserIdKey = "desktopManagerUserId";
inline constexpr std::string_view kDesktopManagerUserSubKey = "desktopManagerUserSub";
inline constexpr std::string_view kDesktopOrganizationIdKey = "desktopOrganizationId";

struct DesktopSessionUser {
    std::string id;                    // "id"
    std::string sub;                   // "sub"
    std::optional<std::string> name;   // "name"
    std::optional<std::string> email;  // "email"
    std::string role;                  // "role"
    friend bool operator==(const DesktopSessionUser&, const DesktopSessionUser&) = default;
};

struct DesktopSessionOrganization {
    std::optional<std::string> id;        // "id"
    std::optional<std::string> slug;      // "slug": the organisation code
    std::optional<std::string> name;      // "name"
    std::optional<std::string> logo_url;  // "logoUrl"
    friend bool operator==(const DesktopSessionOrganization&, const DesktopSessionOrganization&) = default;
};

struct DesktopSessionGroup {
    std::string id;                              // "id"
    std::string name;                            // "name"
    std::optional<std::string> description;      // "description"
    std::string source;                          // "source"
    std::optional<std::string> provider;         // "provider"
    std::optional<std::string> external_id;      // "externalId"
    std::string membership_source;               // "membershipSource"
    std::optional<std::string> last_synced_at;   // "lastSyncedAt"
    friend bool operator==(const DesktopSessionGroup&, const DesktopSessionGroup&) = default;
};

struct DesktopSessionOrgUnit {
    std::string id;                             // "id"
    std::string name;                           // "name"
    std::optional<std::string> external_id;     // "externalId"
    std::string source;                         // "source"
    std::optional<std::string> path;            // "path"
    std::optional<std::string> parent_id;       // "parentId"
    bool is_primary = false;                    // "isPrimary"
    std::optional<std::string> last_synced_at;  // "lastSyncedAt"
    friend bool operator==(const DesktopSessionOrgUnit&, const DesktopSessionOrgUnit&) = default;
};

struct DesktopSessionFeatures {
    bool catalog = false;                               // "catalog"
    bool access_requests = false;                       // "accessRequests", false when absent
    bool policy_sync = false;                           // "policySync"
    bool audit_log_sync = false;                        // "auditLogSync"
    bool ai_telemetry_sync = true;                      // "aiTelemetrySync", true when absent
    std::optional<std::string> ai_telemetry_paused_at;  // "aiTelemetryPausedAt"
    friend bool operator==(const DesktopSessionFeatures&, const DesktopSessionFeatures&) = default;
};

struct DesktopSession {
    DesktopSessionUser user;                        // "user"
    DesktopSessionOrganization organization;        // "organization"
    std::vector<DesktopSessionGroup> groups;        // "groups"
    std::vector<DesktopSessionOrgUnit> org_units;   // "orgUnits"
    std::vector<common::json::Json> permissions;    // "permissions", kept as received
    DesktopSessionFeatures features;                // "features"
    std::string policy_version;                     // "policyVersion"
    friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// Readers: the record, or the reading problem (in English, naming the key).
std::expected<DesktopSessionUser, std::string> read_desktop_session_user(const common::json::Json& value);
std::expected<DesktopSessionOrganization, std::string> read_desktop_session_organization(const common::json::Json& value);
std::expected<DesktopSessionGroup, std::string> read_desktop_session_group(const common::json::Json& value);
std::expected<DesktopSessionOrgUnit, std::string> read_desktop_session_org_unit(const common::json::Json& value);
std::expected<DesktopSessionFeatures, std::string> read_desktop_session_features(const common::json::Json& value);
std::expected<DesktopSession, std::string> read_desktop_session(const common::json::Json& value);

// Writers (keys in byte order, absent optional texts as null).
common::json::Json to_json(const DesktopSessionUser& user);
common::json::Json to_json(const DesktopSessionOrganization& organization);
common::json::Json to_json(const DesktopSessionGroup& group);
common::json::Json to_json(const DesktopSessionOrgUnit& unit);
common::json::Json to_json(const DesktopSessionFeatures& features);
common::json::Json to_json(const DesktopSession& session);

// Whether one permission entry passes the permission rules: an object whose
// "source" is "USER" or "ORG_UNIT" (a rule, "scope" required), "GROUP" (a rule
// when it has the key "scope", else an access grant) or "INDIVIDUAL" (an access
// grant). A rule has "scope" "TOOL" or "CATALOG", a string "catalogId" and
// "effect" "ALLOW" or "DENY"; an access grant a string "mcpServerId" and
// booleans "read", "write" and "execute". Exact, case-sensitive comparisons.
[[nodiscard]] bool is_valid_permission(const common::json::Json& entry);

// The reply read and checked (records and every permission entry), written back
// as the normalised session; kInvalidDesktopSession when anything does not fit.
std::expected<common::json::Json, std::string> normalize_desktop_session(const common::json::Json& reply);

// Writes the identity settings of a normalised session, each by its own store
// call: nothing when "/user/id" is not a string; else "desktopManagerUserId",
// then "desktopManagerUserSub" when "/user/sub" is a string, then
// "desktopOrganizationId" set to "/organization/id" as it is when that is a
// string with non-blank content, deleted otherwise. The first store error is
// returned; settings written before it stay.
std::expected<void, std::string> persist_desktop_session_identity(sqlite::DesktopDatabase& db,
                                                                  const common::json::Json& session);

}  // namespace halvix::infrastructure::cloud
