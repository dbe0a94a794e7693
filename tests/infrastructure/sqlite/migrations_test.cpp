/*
 * Tests the schema migration steps. They check the list of built-in migrations, the exact schema
 * of a freshly migrated file, its constraints, and upgrades from every older version with a single
 * backup. They also cover the steps that rewrite data, refusal of newer or unknown versions,
 * rollback when a script fails, and concurrent openings from threads and from processes. The
 * helpers turn a schema into plain strings, so a whole table or the whole table list is checked
 * with one vector equality.
 */
#include "infrastructure/sqlite/migrations.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "infrastructure/sqlite/support.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using test_support::ScopedTempDir;

// "name TYPE [NN] [=default] [PKn]" for every column, in table order.
std::vector<std::string> columns_of(Connection& c, const std::string& table) {
    std::vector<std::string> out;
    // notnull is quoted because NOTNULL is an SQL keyword.
    auto stmt = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
    EXPECT_TRUE(stmt.has_value());
    EXPECT_TRUE(stmt->bind(1, table));
    while (*stmt->step()) {
        std::string col = stmt->column_text(0) + " " + stmt->column_text(1);
        if (stmt->column_int64(2) != 0) col += " NN";
        if (!stmt->is_null(3)) col += " =" + stmt->column_text(3);
        if (stmt->column_int64(4) != 0) col += " PK" + std::to_string(stmt->column_int64(4));
        out.push_back(col);
    }
    return out;
}

// std::map iterates in name order, which lets the fresh-schema test compare against names_of's
// ORDER BY name. Each column list is in table order, so columns added by later migrations come
// last, for example display_order in mcp_server.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
    static const std::map<std::string, std::vector<std::string>> tables{
        {"app_setting", {"key TEXT PK1", "value TEXT NN"}},
        {"schema_migration", {"version INTEGER PK1", "name TEXT NN", "applied_at TEXT NN"}},
        {"secure_secret",
         {"namespace TEXT NN", "account TEXT NN", "algorithm TEXT NN ='xchacha20-poly1305'",
          "key_version INTEGER NN =1", "nonce BLOB NN", "ciphertext BLOB NN", "created_at TEXT NN",
          "updated_at TEXT NN"}},
        {"mcp_server",
         {"id INTEGER PK1", "name TEXT NN", "slug TEXT NN", "description TEXT NN =''",
          "server_type TEXT NN ='OFFICIAL'", "is_enabled INTEGER NN =1", "request_redaction_policy TEXT NN ='OFF'",
          "response_redaction_policy TEXT NN ='OFF'", "toon_conversion_enabled INTEGER NN =0",
          "dynamic_search_enabled INTEGER NN =0", "created_at TEXT NN", "updated_at TEXT NN",
          "display_order INTEGER NN =0"}},
        {"mcp_secret",
         {"id INTEGER PK1", "credentials TEXT NN", "needs_reauth INTEGER NN =0", "last_auth_error_at TEXT",
          "created_at TEXT NN", "updated_at TEXT NN"}},
        {"mcp_connection",
         {"id INTEGER PK1", "server_id INTEGER NN", "secret_id INTEGER NN", "name TEXT NN", "slug TEXT NN",
          "transport_type TEXT NN ='STDIO'", "command TEXT", "args TEXT NN ='[]'", "url TEXT",
          "auth_type TEXT NN ='NONE'", "icon_path TEXT", "cloud_slug TEXT", "cloud_version INTEGER",
          "is_enabled INTEGER NN =1", "display_order INTEGER NN =0", "created_at TEXT NN", "updated_at TEXT NN",
          "manager_catalog_id TEXT", "manager_canonical_catalog_id TEXT",
          "manager_distribution_allowed INTEGER NN =1"}},
        {"mcp_tool",
         {"id INTEGER PK1", "connection_id INTEGER NN", "name TEXT NN", "description TEXT NN =''",
          "input_schema TEXT NN ='{}'", "custom_name TEXT", "custom_description TEXT", "is_allowed INTEGER NN =1",
          "access_mode TEXT NN ='UNKNOWN'", "created_at TEXT NN", "updated_at TEXT NN"}},
        {"mcp_tool_embedding_cache",
         {"id INTEGER PK1", "tool_id INTEGER NN", "model_id TEXT NN", "text_version INTEGER NN",
          "content_hash TEXT NN", "dim INTEGER NN", "vector BLOB NN", "created_at TEXT NN", "updated_at TEXT NN"}},
        {"audit_log",
         {"id INTEGER PK1", "server_id INTEGER NN", "tool_name TEXT NN", "duration_ms INTEGER NN",
          "is_success INTEGER NN =1", "client_name TEXT", "created_at TEXT NN", "method TEXT NN ='tools/call'",
          "transport_type TEXT NN ='STDIO'", "input_bytes INTEGER NN =0", "output_bytes INTEGER NN =0",
          "error_code INTEGER", "error_summary TEXT", "detail TEXT", "pii_detections TEXT", "pii_policy TEXT",
          "response_pii_detections TEXT", "response_pii_policy TEXT", "sync_status TEXT NN ='PENDING'",
          "synced_at TEXT", "retry_count INTEGER NN =0", "last_sync_tried_at TEXT", "connection_name TEXT",
          "client_version TEXT", "catalog_id TEXT", "http_status INTEGER", "owner_issuer TEXT",
          "owner_subject TEXT", "owner_organization TEXT"}},
        {"audit_log_daily_summary",
         {"day TEXT NN PK1", "server_id INTEGER NN PK2", "connection_name TEXT NN ='' PK3",
          "request_count INTEGER NN =0", "success_count INTEGER NN =0", "error_count INTEGER NN =0"}},
        {"audit_log_daily_client_summary",
         {"day TEXT NN PK1", "client_name TEXT NN PK2", "request_count INTEGER NN =0",
          "success_count INTEGER NN =0", "error_count INTEGER NN =0"}},
        {"auth_token",
         {"id INTEGER PK1", "access_token TEXT NN", "refresh_token TEXT", "id_token TEXT", "expires_at TEXT NN",
          "created_at TEXT NN", "updated_at TEXT NN"}},
        {"oauth_client",
         {"id INTEGER PK1", "server_url TEXT NN", "client_id TEXT NN", "client_secret TEXT", "created_at TEXT NN",
          "updated_at TEXT NN", "auth_server_metadata TEXT NN ='{}'", "protected_resource TEXT",
          "token_endpoint_auth_method TEXT NN ='none'", "is_dcr INTEGER NN =0"}},
        {"tool_config_ownership",
         {"tool TEXT NN PK1", "key TEXT NN PK2", "fingerprint TEXT NN", "written_at TEXT NN"}},
        {"tool_config_foreign_endpoint", {"tool TEXT PK1", "endpoint TEXT NN", "recorded_at TEXT NN"}},
        {"desktop_device",
         {"id INTEGER PK1", "installation_id TEXT NN", "manager_url TEXT", "device_id TEXT",
          "organization_id TEXT", "organization_name TEXT", "owner_email TEXT", "registered_at TEXT",
          "revoked_at TEXT", "updated_at TEXT NN"}},
        {"desktop_device_token",
         {"source TEXT PK1", "secret_ref TEXT NN", "expires_at TEXT NN", "issued_at TEXT NN"}},
        {"desktop_device_sync",
         {"id INTEGER PK1", "state TEXT NN", "detail TEXT", "policy_version TEXT", "tools_json TEXT NN ='{}'",
          "checked_at TEXT NN", "desktop_json TEXT", "cowork_content_capture_json TEXT",
          "copilot_policy_json TEXT"}},
    };
    return tables;
}

// Returns sqlite_master names of one object type ("table", "index", "trigger" or "view"), sorted
// by name.
std::vector<std::string> names_of(Connection& c, const std::string& type) {
    std::vector<std::string> out;
    auto stmt = c.prepare("SELECT name FROM sqlite_master WHERE type = ?1 ORDER BY name");
    EXPECT_TRUE(stmt->bind(1, type));
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
}

// Version numbers must be dense: the entry at index i must have version i + 1 and a non-empty
// script.
TEST(Migrations, BuiltInListIsVersionsOneToElevenInOrder) {
    const std::vector<std::string> names{"baseline",
                                         "oauth-and-telemetry",
                                         "mcp-runtime-and-audit",
                                         "canonical-catalog-audit",
                                         "tool-config-ownership",
                                         "desktop-device",
                                         "drop-local-ai-telemetry",
                                         "gemini-cli-tool-config",
                                         "audit-log-owner",
                                         "cowork-content-capture-policy",
                                         "copilot-otel-token"};
    auto list = builtin_migrations();
    ASSERT_EQ(list.size(), names.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(list[i].name, names[i]);
        EXPECT_FALSE(list[i].script.empty());
    }
}

// Migrating an empty file must produce exactly the tables, columns, defaults and keys listed in
// expected_tables, and nothing else.
TEST(Migrations, FreshFileHasExactlyTheCurrentSchema) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "fresh.sqlite3");
    ASSERT_TRUE(migrate_schema(c));
    EXPECT_EQ(*c.user_version(), 11);

    std::vector<std::string> expected_names;
    for (const auto& [table, columns] : expected_tables()) {
        expected_names.push_back(table);
        EXPECT_EQ(columns_of(c, table), columns) << table;
    }
    // Exact equality means any extra table fails, including sqlite_sequence, which SQLite creates
    // when a table uses AUTOINCREMENT.
    EXPECT_EQ(names_of(c, "table"), expected_names);
    // No secondary indexes, no triggers, no views.
    for (const std::string& index : names_of(c, "index")) EXPECT_EQ(index.rfind("sqlite_autoindex_", 0), 0u) << index;
    EXPECT_TRUE(names_of(c, "trigger").empty());
    EXPECT_TRUE(names_of(c, "view").empty());
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
    // One schema_migration row per version, named in version order, must match builtin_migrations.
    EXPECT_EQ(query_text(c, "SELECT group_concat(name, ',') FROM (SELECT name FROM schema_migration ORDER BY version)"),
              "baseline,oauth-and-telemetry,mcp-runtime-and-audit,canonical-catalog-audit,tool-config-ownership,"
              "desktop-device,drop-local-ai-telemetry,gemini-cli-tool-config,audit-log-owner,"
              "cowork-content-capture-policy,copilot-otel-token");
}

TEST(Migrations, ConstraintsOfTheCurrentSchemaHold) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "fresh.sqlite3");
    ASSERT_TRUE(migrate_schema(c));
    struct Case {
        const char* sql;
        bool accepted;
    };
    // Each statement fills every NOT NULL column that has no default, so a rejection comes from a
    // constraint. For example, desktop_device with id 2 is refused while its required columns are
    // set, so only the id value can cause the refusal.
    const Case cases[] = {
        {"INSERT INTO desktop_device_token VALUES('copilot.otel','r','e','i')", true},
        {"INSERT INTO desktop_device_token VALUES('gemini_cli.otel','r','e','i')", true},
        {"INSERT INTO desktop_device_token VALUES('other.otel','r','e','i')", false},
        {"INSERT INTO tool_config_ownership VALUES('gemini-cli','k','f','t')", true},
        {"INSERT INTO tool_config_ownership VALUES('copilot','k','f','t')", false},
        {"INSERT INTO tool_config_foreign_endpoint VALUES('gemini-cli','e','t')", true},
        {"INSERT INTO tool_config_foreign_endpoint VALUES('cursor','e','t')", false},
        {"INSERT INTO desktop_device(id, installation_id, updated_at) VALUES(2,'i','t')", false},
        {"INSERT INTO desktop_device_sync(id, state, checked_at) VALUES(2,'s','t')", false},
        {"INSERT INTO mcp_connection(server_id, secret_id, name, slug, created_at, updated_at) "
         "VALUES(99, 99, 'n', 's', 't', 't')",
         false},  // foreign keys are enforced
    };
    for (const Case& test_case : cases) {
        // Comparing has_value with the flag fails both an unexpected acceptance and an unexpected
        // rejection.
        EXPECT_EQ(c.execute(test_case.sql).has_value(), test_case.accepted) << test_case.sql;
    }
    // Removing a server removes its connections, tools and their cached vectors.
    exec(c,
         "INSERT INTO mcp_secret(id, credentials, created_at, updated_at) VALUES(1,'c','t','t');"
         "INSERT INTO mcp_server(id, name, slug, created_at, updated_at) VALUES(1,'n','s','t','t');"
         "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, created_at, updated_at) "
         "  VALUES(1,1,1,'n','s','t','t');"
         "INSERT INTO mcp_tool(id, connection_id, name, created_at, updated_at) VALUES(1,1,'t','t','t');"
         "INSERT INTO mcp_tool_embedding_cache(tool_id, model_id, text_version, content_hash, dim, vector, "
         "  created_at, updated_at) VALUES(1,'m',1,'h',1,x'00','t','t');"
         "DELETE FROM mcp_server WHERE id = 1;");
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_connection"), 0);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_tool_embedding_cache"), 0);
}

// For each of versions 1 to 10, the file is built at that version with sample rows and then opened
// normally. The test checks that the result has the fresh schema, that the old rows and migration
// records are kept, and that exactly one backup of the old file exists.
TEST(Migrations, EveryOlderVersionMigratesWithRowsKeptAndOneBackup) {
    ScopedTempDir fresh_dir;
    ASSERT_TRUE(DesktopDatabase::open_path(fresh_dir / "fresh.sqlite3"));
    // A newly created file opened through DesktopDatabase is the reference schema that every
    // upgraded file must equal.
    const auto fresh_schema = schema_of(fresh_dir / "fresh.sqlite3");

    for (std::int64_t version = 1; version <= 10; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        ScopedTempDir dir;
        const fs::path file = dir / "desktop-v2.sqlite3";
        make_file_at_version(file, version);
        {
            Connection c = open_plain(file);
            EXPECT_EQ(*c.user_version(), version);
            EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), version);
            // Marking the existing records lets the check below prove they were kept, not
            // rewritten. At version 4, the 4 rows stay 'earlier' and 7 new rows bring the total to
            // 11.
            exec(c, "UPDATE schema_migration SET applied_at = 'earlier'");
        }

        // The clock readings bracket the open, so the millisecond stamp in the backup name must
        // fall between before and after.
        const std::int64_t before = detail::now_unix_millis();
        auto db = DesktopDatabase::open_path(file);
        const std::int64_t after = detail::now_unix_millis();
        ASSERT_TRUE(db) << db.error();
        // Assigning an error destroys the DesktopDatabase, closing it before the file is reopened
        // plainly.
        db = std::unexpected(std::string());  // close

        Connection c = open_plain(file);
        EXPECT_EQ(*c.user_version(), 11);
        EXPECT_EQ(*c.integrity_check(), "ok");
        EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
        expect_sample_rows(c, version);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration WHERE applied_at = 'earlier'"), version);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
        EXPECT_EQ(schema_of(c), fresh_schema);

        const auto backups = files_in(dir / "backups");
        ASSERT_EQ(backups.size(), 1u);
        const std::string name = backups[0].filename().string();
        std::smatch match;
        // The backup name records the old version, the target version and the time. Upgrading
        // version 3 must give "desktop-v3-before-v11-<millis>.sqlite3".
        ASSERT_TRUE(std::regex_match(name, match, std::regex(R"(desktop-v(-?\d+)-before-v11-(\d+)\.sqlite3)"))) << name;
        EXPECT_EQ(match[1].str(), std::to_string(version));
        const std::int64_t millis = std::stoll(match[2].str());
        EXPECT_GE(millis, before);
        EXPECT_LE(millis, after);

        // The backup holds the file as it was before migrating: the old user_version, the old
        // number of migration rows and the sample setting.
        Connection backup = open_plain(backups[0]);
        EXPECT_EQ(*backup.user_version(), version);
        EXPECT_EQ(*backup.integrity_check(), "ok");
        EXPECT_EQ(query_text(backup, "SELECT value FROM app_setting WHERE key='keep'"), "yes");
        EXPECT_EQ(query_int(backup, "SELECT COUNT(*) FROM schema_migration"), version);
    }
}

// At version 6 the four telemetry tables exist with fixed column positions. A full migration,
// which includes "drop-local-ai-telemetry", must remove all four, even with a row present.
TEST(Migrations, TelemetryTablesHaveTheirListedColumnsUntilDropped) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "v6.sqlite3");
    ASSERT_TRUE(migrate_schema_to_version(c, 6));
    const std::vector<std::string> trace = columns_of(c, "ai_coding_trace");
    ASSERT_EQ(trace.size(), 19u);
    EXPECT_EQ(trace[8], "trace_id TEXT NN ='unknown'");
    EXPECT_EQ(trace[11], "category TEXT NN ='other'");
    EXPECT_EQ(trace[18], "last_sync_error TEXT");
    const std::vector<std::string> metric = columns_of(c, "ai_coding_metric");
    ASSERT_EQ(metric.size(), 16u);
    EXPECT_EQ(metric[7], "metric_name TEXT NN ='unknown'");
    EXPECT_EQ(metric[15], "last_sync_error TEXT");
    // A row is inserted so the drop is tested on a table that holds data.
    exec(c, "INSERT INTO ai_coding_trace(tool, started_at) VALUES('codex', 't')");

    ASSERT_TRUE(migrate_schema(c));
    for (const char* table : {"ai_coding_metric", "ai_coding_trace", "ai_coding_metric_hourly_summary",
                              "ai_coding_member_daily_summary"}) {
        EXPECT_TRUE(columns_of(c, table).empty()) << table;
    }
}

// Version 7 files hold rows in tables that later steps rebuild through "_next" scratch tables.
// Every column of every row must survive, and no scratch table may remain.
TEST(Migrations, RebuiltTablesKeepTheirRows) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "v7.sqlite3");
    ASSERT_TRUE(migrate_schema_to_version(c, 7));
    exec(c,
         "INSERT INTO tool_config_ownership VALUES('claude-code','env.A','fa','t1'),('codex','otel.b','fb','t2');"
         "INSERT INTO tool_config_foreign_endpoint VALUES('codex','https://other','t3');"
         "INSERT INTO desktop_device_token VALUES('claude_code.otel','secure:d:c','e1','i1'),"
         "  ('codex.otel','secure:d:x','e2','i2');");
    ASSERT_TRUE(migrate_schema(c));
    // Concatenating every column into one string per row catches any value that is lost or moved
    // between columns.
    EXPECT_EQ(query_text(c, "SELECT group_concat(tool||key||fingerprint||written_at, ';') FROM "
                            "(SELECT * FROM tool_config_ownership ORDER BY tool)"),
              "claude-codeenv.Afat1;codexotel.bfbt2");
    EXPECT_EQ(query_text(c, "SELECT tool||endpoint||recorded_at FROM tool_config_foreign_endpoint"),
              "codexhttps://othert3");
    EXPECT_EQ(query_text(c, "SELECT group_concat(source||secret_ref||expires_at||issued_at, ';') FROM "
                            "(SELECT * FROM desktop_device_token ORDER BY source)"),
              "claude_code.otelsecure:d:ce1i1;codex.otelsecure:d:xe2i2");
    for (const char* leftover : {"tool_config_ownership_next", "tool_config_foreign_endpoint_next",
                                 "desktop_device_token_next"}) {
        EXPECT_TRUE(columns_of(c, leftover).empty()) << leftover;
    }
}

// Audit rows that are not yet synced (PENDING and FAILED) get the signed-in owner during
// migration, while SYNCED rows stay empty. Issuer and subject are set only for an organization
// profile that has both settings. The organization comes from organizationSlug and is left empty
// when the profile is missing or not valid JSON.
TEST(Migrations, UnsentAuditRowsGetTheSignedInOwner) {
    struct Case {
        const char* name;
        const char* settings;
        const char* pending_owner;  // issuer|subject|organization of the pending row
    };
    const Case cases[] = {
        {"signed in",
         "('activeProfile','organization'),('oidcIssuer','https://idp/realms/acme'),('authSubject','sub-1'),"
         "('organizationProfile','{\"organizationSlug\":\"acme\",\"managerUrl\":\"https://m\"}')",
         "https://idp/realms/acme|sub-1|acme"},
        {"profile not valid JSON",
         "('activeProfile','organization'),('oidcIssuer','iss'),('authSubject','sub'),('organizationProfile','{')",
         "iss|sub|-"},
        {"no organisation profile", "('activeProfile','organization'),('oidcIssuer','iss'),('authSubject','sub')",
         "iss|sub|-"},
        {"personal profile", "('activeProfile','personal'),('oidcIssuer','iss'),('authSubject','sub')", "-|-|-"},
        {"no subject", "('activeProfile','organization'),('oidcIssuer','iss')", "-|-|-"},
        {"nobody", "('unrelated','x')", "-|-|-"},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ScopedTempDir dir;
        Connection c = open_plain(dir / "v8.sqlite3");
        ASSERT_TRUE(migrate_schema_to_version(c, 8));
        exec(c, std::string("INSERT INTO app_setting(key, value) VALUES") + test_case.settings + ";" +
                    "INSERT INTO mcp_server(id, name, slug, created_at, updated_at) VALUES(1,'n','s','t','t');"
                    "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at, sync_status) VALUES"
                    "(1,1,'a',1,'t','PENDING'),(2,1,'b',1,'t','FAILED'),(3,1,'c',1,'t','SYNCED');");
        ASSERT_TRUE(migrate_schema(c));
        // NULL is shown as '-', so "iss|sub|-" means issuer and subject were set but the
        // organization was not.
        const std::string owner = "IFNULL(owner_issuer,'-')||'|'||IFNULL(owner_subject,'-')||'|'||"
                                  "IFNULL(owner_organization,'-')";
        EXPECT_EQ(query_text(c, "SELECT " + owner + " FROM audit_log WHERE id=1"), test_case.pending_owner);
        EXPECT_EQ(query_text(c, "SELECT " + owner + " FROM audit_log WHERE id=2"), test_case.pending_owner);
        EXPECT_EQ(query_text(c, "SELECT " + owner + " FROM audit_log WHERE id=3"), "-|-|-");
    }
}

// A file at version 12, newer than the app's 11, is rejected without any change: user_version
// stays 12 and no table is created.
TEST(Migrations, NewerFileIsRefusedByTheStep) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "v12.sqlite3");
    ASSERT_TRUE(c.set_user_version(12));
    auto result = migrate_schema(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Desktop v2 DBのスキーマv12はこのアプリのv11より新しいため移行できません");
    EXPECT_EQ(*c.user_version(), 12);
    EXPECT_TRUE(names_of(c, "table").empty());
}

TEST(Migrations, FailingScriptRollsEverythingBack) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "v9.sqlite3");
    ASSERT_TRUE(migrate_schema_to_version(c, 9));
    // Version 10 runs, then 11 finds its scratch table taken.
    exec(c, "CREATE TABLE desktop_device_token_next(x)");
    // The snapshot includes the scratch table, so equal schemas afterwards prove that version 10's
    // changes were undone along with 11.
    const auto before = schema_of(c);
    auto result = migrate_schema(c);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "table desktop_device_token_next already exists");
    // Both failing steps run inside one transaction, and it must be fully closed after the
    // rollback.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(*c.user_version(), 9);
    EXPECT_EQ(schema_of(c), before);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 9);
}

// Only targets from 1 to 11 are valid; 0 and 12 fall outside the built-in list.
TEST(Migrations, UnknownTargetVersionIsRefused) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "x.sqlite3");
    EXPECT_FALSE(migrate_schema_to_version(c, 0));
    EXPECT_FALSE(migrate_schema_to_version(c, 12));
}

TEST(Migrations, ConcurrentOpeningsOfAnOldFileMigrateItOnce) {
    ScopedTempDir fresh_dir;
    ASSERT_TRUE(DesktopDatabase::open_path(fresh_dir / "fresh.sqlite3"));
    const auto fresh_schema = schema_of(fresh_dir / "fresh.sqlite3");

    // Two rounds repeat the race to make an ordering-dependent failure more likely to show.
    for (int round = 0; round < 2; ++round) {
        ScopedTempDir dir;
        const fs::path file = dir / "desktop-v2.sqlite3";
        make_file_at_version(file, 5);
        constexpr int kOpeners = 4;
        // Each opener waits at the latch until all four have arrived, so the openings start
        // together.
        std::latch start(kOpeners);
        std::vector<std::string> errors(kOpeners);
        {
            // jthreads join when this scope ends, so every error has been recorded before the
            // checks below.
            std::vector<std::jthread> openers;
            for (int i = 0; i < kOpeners; ++i) {
                openers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    auto db = DesktopDatabase::open_path(file);
                    if (!db) errors[static_cast<std::size_t>(i)] = db.error();
                });
            }
        }
        for (const std::string& error : errors) EXPECT_EQ(error, "");
        Connection c = open_plain(file);
        EXPECT_EQ(*c.user_version(), 11);
        EXPECT_EQ(schema_of(c), fresh_schema);
        expect_sample_rows(c, 5);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
        // The seeded server must appear exactly once, which shows the seeding was not repeated by
        // the racing openers.
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_server WHERE slug='context7'"), 1);
        EXPECT_FALSE(files_in(dir / "backups").empty());
    }
}

// Three forked processes open the same version 3 file at once. Each must succeed, and the file
// must end at the current schema with its sample rows and 11 migration records.
TEST(Migrations, ConcurrentProcessesMigrateAnOldFileOnce) {
    ScopedTempDir fresh_dir;
    ASSERT_TRUE(DesktopDatabase::open_path(fresh_dir / "fresh.sqlite3"));
    const auto fresh_schema = schema_of(fresh_dir / "fresh.sqlite3");

    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    make_file_at_version(file, 3);
    // The pipe is a start gate: children block in read until every write end is closed, and then
    // read returns end-of-file.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            (void)::read(go[0], &byte, 1);  // returns when the parent closes its end
            auto db = DesktopDatabase::open_path(file);
            if (!db) {
                // A child cannot report gtest failures to the parent, so its error goes to stderr
                // and its exit status carries the result.
                const std::string line = db.error() + "\n";
                (void)::write(2, line.data(), line.size());
            }
            ::_exit(db ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // all children start at once
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
    }
    Connection c = open_plain(file);
    EXPECT_EQ(*c.user_version(), 11);
    EXPECT_EQ(schema_of(c), fresh_schema);
    expect_sample_rows(c, 3);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
