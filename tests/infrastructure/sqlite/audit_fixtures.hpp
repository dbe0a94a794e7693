/*
 * A fixture base for the audit tests. Each test gets a fresh database; SetUp adds servers and
 * connections next to the seeded one and signs an owner in. Helpers run SQL, read single values,
 * change the sign-in settings and insert raw audit rows. All of them go through the database's
 * with_connection, so they work on the same handle the code under test uses. A fake clock fixed at
 * one instant makes every stored created_at predictable.
 */
#pragma once
// A database with a few MCP connections and a signed-in owner, for the audit tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "support/fresh_database.hpp"

namespace halvix::infrastructure::sqlite::testing {

// sign_in writes these values during SetUp, and Row uses them as the default owner columns.
inline constexpr const char* kIssuer = "https://id.example";
inline constexpr const char* kSubject = "user-1";

// 2026-03-04T05:06:07+00:00
inline common::time::SystemTime audit_test_start() {
    // The intake test expects this instant as the text of created_at.
    return common::time::from_unix_seconds(1772600767);
}

class AuditStoreTest : public ::testing::Test {
protected:
    // The ids are chosen so tests can compare server_id: 7 is an STDIO connection with a catalog
    // id, 8 is a disabled custom server with a disabled HTTP connection, and 9 has "__" in its
    // slug. For 10 the connection key differs from the server slug. For 11, "a" is a shorter
    // prefix of "a__b". All connections share secret 2.
    void SetUp() override {
        // Connection keys: "context7" (seeded), "github", "internal-prod" (disabled),
        // "a__b", "docs-eu", "a".
        run("INSERT INTO mcp_secret(id, credentials, created_at, updated_at) VALUES(2, 'none', 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) "
            "  VALUES(7, 'GitHub', 'github', 'OFFICIAL', 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, "
            "  manager_canonical_catalog_id, created_at, updated_at) "
            "  VALUES(7, 7, 2, 'GitHub', 'github', 'STDIO', 'cat-github', 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, is_enabled, created_at, updated_at) "
            "  VALUES(8, 'Internal', 'internal', 'CUSTOM', 0, 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, is_enabled, "
            "  created_at, updated_at) VALUES(8, 8, 2, 'Internal (prod)', 'prod', 'STREAMABLE_HTTP', 0, 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) "
            "  VALUES(9, 'AB', 'a__b', 'OFFICIAL', 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, created_at, updated_at) "
            "  VALUES(9, 9, 2, 'AB', 'a__b', 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) "
            "  VALUES(10, 'Docs', 'docs', 'OFFICIAL', 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, created_at, updated_at) "
            "  VALUES(10, 10, 2, 'Docs EU', 'eu', 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) "
            "  VALUES(11, 'A', 'a', 'OFFICIAL', 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, created_at, updated_at) "
            "  VALUES(11, 11, 2, 'A', 'a', 't', 't');");
        // The profile's organizationSlug "acme" is what stored rows report as owner_organization.
        sign_in(kIssuer, kSubject, R"({"managerUrl":"https://m.example","organizationSlug":"acme"})");
    }

    DesktopDatabase& db() { return fresh_.db(); }

    void run(const std::string& sql) {
        db().with_connection([&](Connection& c) { exec(c, sql); });
    }
    std::int64_t count(const std::string& sql) {
        return db().with_connection([&](Connection& c) { return query_int(c, sql); });
    }
    std::string text(const std::string& sql) {
        return db().with_connection([&](Connection& c) { return query_text(c, sql); });
    }

    // Writes the settings that owner resolution reads. Without a profile, organizationProfile is
    // deleted, so a value written earlier does not linger between loop cases. An assertion failure
    // here returns only from this helper.
    void sign_in(const std::string& issuer, const std::string& subject,
                 const std::optional<std::string>& organization_profile = std::nullopt) {
        ASSERT_TRUE(db().set_setting("activeProfile", "organization"));
        ASSERT_TRUE(db().set_setting("oidcIssuer", issuer));
        ASSERT_TRUE(db().set_setting("authSubject", subject));
        if (organization_profile) {
            ASSERT_TRUE(db().set_setting("organizationProfile", *organization_profile));
        } else {
            ASSERT_TRUE(db().delete_setting("organizationProfile"));
        }
    }

    // An audit row as the intake or an earlier release left it.
    struct Row {
        // Callers must supply a distinct id; the insert sets it explicitly.
        std::int64_t id;
        std::string created_at;
        std::optional<std::string> issuer = kIssuer;
        std::optional<std::string> subject = kSubject;
        // The remaining fields default to a pending row with no retries, owned by the signed-in
        // user.
        std::string status = "PENDING";
        std::int64_t retry_count = 0;
        std::optional<std::string> tried_at = std::nullopt;
    };
    // Every row gets server 7, tool "create_issue", 5 ms, connection "GitHub" and status 200. The
    // placeholders follow the statement's column order: id, created_at, status, retry_count,
    // tried_at, issuer, subject.
    void insert(const Row& row) {
        db().with_connection([&](Connection& c) {
            auto inserted = c.execute(
                "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at, sync_status, retry_count, "
                "last_sync_tried_at, owner_issuer, owner_subject, connection_name, http_status) "
                "VALUES(?1, 7, 'create_issue', 5, ?2, ?3, ?4, ?5, ?6, ?7, 'GitHub', 200)",
                row.id, row.created_at, row.status, row.retry_count, row.tried_at, row.issuer, row.subject);
            ASSERT_TRUE(inserted) << inserted.error();
        });
    }

    common::time::FakeClock clock_{audit_test_start()};
    test_support::FreshDatabase fresh_;
};

}  // namespace halvix::infrastructure::sqlite::testing
