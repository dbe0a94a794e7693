/*
 * Covers the desktop session reply. normalize_desktop_session turns the manager's session JSON
 * into a fixed shape or refuses it with one fixed error text, and read_desktop_session and to_json
 * convert between that JSON and a typed record. persist_desktop_session_identity stores the user
 * and organization ids as settings. full_session is a rich valid reply with unknown members at
 * several levels, and each case edits a copy of it. Normalised output is compared as compact
 * dumps, so key order and every added default are checked exactly.
 */
#include "infrastructure/cloud/desktop_session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "infrastructure/sqlite/database.hpp"
#include "support/fresh_database.hpp"

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;

// Mixes member kinds: extra keys on user, group and root, a permission with an extra note, one
// with a numeric scope, and catalog or tool rules carrying an effect.
Json full_session() {
    return Json::parse(R"({
      "user": {"id": "u1", "sub": "sub-1", "name": "花子", "email": "h@example.com", "role": "MEMBER", "extra": 1},
      "organization": {"id": "org-1", "slug": "acme", "name": "Acme", "logoUrl": "https://x/logo.png"},
      "groups": [{"id": "g1", "name": "Dev", "source": "SCIM", "membershipSource": "DIRECT", "zzz": true}],
      "orgUnits": [{"id": "ou1", "name": "Tokyo", "source": "SCIM", "isPrimary": true, "path": "/jp/tokyo"}],
      "permissions": [
        {"source": "GROUP", "mcpServerId": "m1", "read": true, "write": false, "execute": true, "note": "kept"},
        {"source": "ORG_UNIT", "scope": "CATALOG", "catalogId": "c1", "effect": "DENY"},
        {"source": "INDIVIDUAL", "scope": 5, "mcpServerId": "m2", "read": false, "write": false, "execute": false},
        {"source": "USER", "scope": "TOOL", "catalogId": "c2", "effect": "ALLOW"},
        {"source": "GROUP", "scope": "TOOL", "catalogId": "c3", "effect": "ALLOW"}
      ],
      "features": {"catalog": true, "policySync": true, "auditLogSync": false},
      "policyVersion": "v7",
      "unknown": {"dropped": true}
    })");
}

TEST(DesktopSession, NormalisedSessionByteForByte) {
    auto normalised = normalize_desktop_session(full_session());
    ASSERT_TRUE(normalised.has_value()) << normalised.error();
    // Missing feature switches default to accessRequests false, aiTelemetrySync true and
    // aiTelemetryPausedAt null, and missing group and org-unit members become null. Unknown user,
    // group and root members are dropped, but unknown permission members such as note, and the
    // numeric scope, are kept.
    EXPECT_EQ(common::json::dump_compact(*normalised),
              R"({"features":{"accessRequests":false,"aiTelemetryPausedAt":null,"aiTelemetrySync":true,)"
              R"("auditLogSync":false,"catalog":true,"policySync":true},)"
              R"("groups":[{"description":null,"externalId":null,"id":"g1","lastSyncedAt":null,)"
              R"("membershipSource":"DIRECT","name":"Dev","provider":null,"source":"SCIM"}],)"
              R"("orgUnits":[{"externalId":null,"id":"ou1","isPrimary":true,"lastSyncedAt":null,"name":"Tokyo",)"
              R"("parentId":null,"path":"/jp/tokyo","source":"SCIM"}],)"
              R"("organization":{"id":"org-1","logoUrl":"https://x/logo.png","name":"Acme","slug":"acme"},)"
              R"("permissions":[{"execute":true,"mcpServerId":"m1","note":"kept","read":true,"source":"GROUP",)"
              R"("write":false},{"catalogId":"c1","effect":"DENY","scope":"CATALOG","source":"ORG_UNIT"},)"
              R"({"execute":false,"mcpServerId":"m2","read":false,"scope":5,"source":"INDIVIDUAL","write":false},)"
              R"({"catalogId":"c2","effect":"ALLOW","scope":"TOOL","source":"USER"},)"
              R"({"catalogId":"c3","effect":"ALLOW","scope":"TOOL","source":"GROUP"}],)"
              R"("policyVersion":"v7",)"
              R"("user":{"email":"h@example.com","id":"u1","name":"花子","role":"MEMBER","sub":"sub-1"}})");
}

TEST(DesktopSession, RecordRoundTrip) {
    auto session = read_desktop_session(full_session());
    ASSERT_TRUE(session.has_value()) << session.error();
    // Writing the record back to JSON and reading it again must give an equal record.
    auto again = read_desktop_session(to_json(*session));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *session);
    EXPECT_EQ(session->user.name, "花子");
    // The logo URL is carried into the record rather than dropped as optional.
    EXPECT_FALSE(session->organization.logo_url == std::nullopt);
    EXPECT_TRUE(session->features.ai_telemetry_sync);
    // Normalising the normalised session changes nothing.
    auto first = normalize_desktop_session(full_session());
    auto second = normalize_desktop_session(*first);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(common::json::dump_compact(*second), common::json::dump_compact(*first));
}

TEST(DesktopSession, ShapesAcceptedAndRefused) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        bool valid;
        // Extra check run on the normalised result of a passing case; when null, only success is
        // checked.
        std::function<void(const Json&)> check = nullptr;
    };
    // Refusals show several rules. An empty root object, as a blank reply parses to, fails, and
    // policyVersion must be a string. Booleans such as isPrimary and catalog must be real
    // booleans, and a feature switch may be absent and defaulted but not null. A USER permission
    // without a scope fails, while GROUP accepts a missing scope but not a null one. Source and
    // effect values are case-sensitive.
    const std::vector<Case> cases = {
        {"empty organization", [](Json& s) { s["organization"] = Json::object(); }, true,
         [](const Json& n) {
             // Every organization member is optional; an empty object comes out with all four set
             // to null.
             EXPECT_EQ(n["organization"].dump(), R"({"id":null,"logoUrl":null,"name":null,"slug":null})");
         }},
        {"user without name and email", [](Json& s) { s["user"].erase("name"); s["user"]["email"] = nullptr; }, true,
         [](const Json& n) {
             EXPECT_TRUE(n["user"]["name"].is_null());
             EXPECT_TRUE(n["user"]["email"].is_null());
         }},
        {"switches given", [](Json& s) { s["features"]["accessRequests"] = true; s["features"]["aiTelemetrySync"] = false; },
         true,
         [](const Json& n) {
             EXPECT_EQ(n["features"]["accessRequests"], true);
             EXPECT_EQ(n["features"]["aiTelemetrySync"], false);
         }},
        {"empty lists", [](Json& s) { s["groups"] = s["orgUnits"] = s["permissions"] = Json::array(); }, true},
        {"not an object", [](Json& s) { s = Json::array(); }, false},
        {"empty object (blank reply)", [](Json& s) { s = Json::object(); }, false},
        {"no policyVersion", [](Json& s) { s.erase("policyVersion"); }, false},
        {"null policyVersion", [](Json& s) { s["policyVersion"] = nullptr; }, false},
        {"numeric policyVersion", [](Json& s) { s["policyVersion"] = 7; }, false},
        {"user without role", [](Json& s) { s["user"].erase("role"); }, false},
        {"user name a number", [](Json& s) { s["user"]["name"] = 1; }, false},
        {"organization null", [](Json& s) { s["organization"] = nullptr; }, false},
        {"organization id a number", [](Json& s) { s["organization"]["id"] = 3; }, false},
        {"groups null", [](Json& s) { s["groups"] = nullptr; }, false},
        {"group without membershipSource", [](Json& s) { s["groups"][0].erase("membershipSource"); }, false},
        {"group not an object", [](Json& s) { s["groups"][0] = "g"; }, false},
        {"org unit without isPrimary", [](Json& s) { s["orgUnits"][0].erase("isPrimary"); }, false},
        {"org unit isPrimary a string", [](Json& s) { s["orgUnits"][0]["isPrimary"] = "true"; }, false},
        {"features without catalog", [](Json& s) { s["features"].erase("catalog"); }, false},
        {"accessRequests null", [](Json& s) { s["features"]["accessRequests"] = nullptr; }, false},
        {"aiTelemetrySync null", [](Json& s) { s["features"]["aiTelemetrySync"] = nullptr; }, false},
        {"permissions missing", [](Json& s) { s.erase("permissions"); }, false},
        {"permission not an object", [](Json& s) { s["permissions"].push_back("x"); }, false},
        {"USER access grant (needs scope)",
         [](Json& s) { s["permissions"][0]["source"] = "USER"; }, false},
        {"GROUP with null scope", [](Json& s) { s["permissions"][0]["scope"] = nullptr; }, false},
        {"effect in lower case", [](Json& s) { s["permissions"][1]["effect"] = "deny"; }, false},
        {"INDIVIDUAL in lower case", [](Json& s) { s["permissions"][2]["source"] = "individual"; }, false},
        {"read as a string", [](Json& s) { s["permissions"][2]["read"] = "true"; }, false},
        {"unknown source", [](Json& s) { s["permissions"][1]["source"] = "TEAM"; }, false},
        {"source missing", [](Json& s) { s["permissions"][1].erase("source"); }, false},
        {"catalogId a number", [](Json& s) { s["permissions"][3]["catalogId"] = 1; }, false},
    };
    for (const auto& c : cases) {
        // Labels every failure in this iteration with the case name.
        SCOPED_TRACE(c.name);
        Json body = full_session();
        c.edit(body);
        auto normalised = normalize_desktop_session(body);
        if (!c.valid) {
            ASSERT_FALSE(normalised.has_value());
            EXPECT_EQ(normalised.error(), "管理サーバーからの応答フォーマットが不正です");
            // A refused case has nothing more to check, so the success path is skipped.
            continue;
        }
        ASSERT_TRUE(normalised.has_value()) << normalised.error();
        if (c.check) c.check(*normalised);
    }
}

// Fixture giving each test its own fresh database; setting() dereferences the store result, so it
// assumes the read succeeds and returns only the optional value.
class IdentitySettings : public testing::Test {
protected:
    std::optional<std::string> setting(std::string_view key) { return *db_->get_setting(key); }

    test_support::FreshDatabase fresh_;
    // Initialised from fresh_, which must stay declared above it so it is constructed first.
    sqlite::DesktopDatabase* db_ = &fresh_.db();
};

TEST_F(IdentitySettings, WrittenFromTheNormalisedSession) {
    ASSERT_TRUE(db_->set_setting("desktopOrganizationId", "old").has_value());
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;
        std::optional<std::string> organization_id;
    };
    // The organization id is stored exactly as given, spaces included, but a blank or null id
    // deletes the setting.
    const std::vector<Case> cases = {
        {"plain", [](Json&) {}, "org-1"},
        {"spaces kept", [](Json& s) { s["organization"]["id"] = " org 2 "; }, " org 2 "},
        {"only spaces deletes", [](Json& s) { s["organization"]["id"] = "   "; }, std::nullopt},
        {"null deletes", [](Json& s) { s["organization"]["id"] = nullptr; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset to a stale value every round, so a case expecting no value proves the old one was
        // removed.
        ASSERT_TRUE(db_->set_setting("desktopOrganizationId", "old").has_value());
        Json body = full_session();
        c.edit(body);
        auto normalised = normalize_desktop_session(body);
        ASSERT_TRUE(normalised.has_value());
        ASSERT_TRUE(persist_desktop_session_identity(*db_, *normalised).has_value());
        EXPECT_EQ(setting("desktopManagerUserId"), "u1");
        EXPECT_EQ(setting("desktopManagerUserSub"), "sub-1");
        EXPECT_EQ(setting("desktopOrganizationId"), c.organization_id);
    }
}

TEST_F(IdentitySettings, NothingWithoutAUserIdAndStoreErrorsReturned) {
    // A user id that is not a string writes nothing and still reports success, and so does an
    // object with no user at all.
    ASSERT_TRUE(persist_desktop_session_identity(*db_, Json{{"user", {{"id", 5}}}}).has_value());
    EXPECT_EQ(setting("desktopManagerUserId"), std::nullopt);
    ASSERT_TRUE(persist_desktop_session_identity(*db_, Json::object()).has_value());
    EXPECT_EQ(setting("desktopManagerUserId"), std::nullopt);

    // Dropping the settings table forces the next write to fail inside the store.
    db_->with_connection([](sqlite::Connection& c) { ASSERT_TRUE(c.execute("DROP TABLE app_setting").has_value()); });
    auto r = persist_desktop_session_identity(*db_, *normalize_desktop_session(full_session()));
    ASSERT_FALSE(r.has_value());
    // The store's own error text, which names the table, is passed through.
    EXPECT_NE(r.error().find("app_setting"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace halvix::infrastructure::cloud
