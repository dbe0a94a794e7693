/*
 * Test helpers that build SQLite files at a chosen schema version through the migrations, fill
 * them with sample rows, and read back single values, the schema, raw bytes and folder contents.
 * Most helpers record problems as gtest failures instead of returning errors, so callers use the
 * returned value directly. insert_sample_rows and expect_sample_rows take the same version and
 * must stay in step: the rows inserted only from versions 5 and 6 are checked under the same
 * conditions.
 */
#pragma once
// Database files as earlier releases left them, and ways to look at a file.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/migrations.hpp"

namespace halvix::infrastructure::sqlite::testing {

namespace fs = std::filesystem;

// A failure to open is recorded as a non-fatal test failure.
inline Connection open_plain(const fs::path& path) {
    auto c = Connection::open(path);
    EXPECT_TRUE(c.has_value()) << c.error();
    return std::move(*c);
}

// An ASSERT inside a void helper ends only this helper on failure. The calling test keeps running
// unless it checks for a fatal failure.
inline void exec(Connection& c, const std::string& sql) {
    auto r = c.execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

// Returns -1 both when the query fails and when it yields no value or NULL, so a real -1 can't be
// told apart from those cases.
inline std::int64_t query_int(Connection& c, const std::string& sql) {
    auto r = c.query_optional_int64(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error();
    return r.has_value() ? r->value_or(-1) : -1;
}

// Returns "<null>" for no value or NULL and "<error>" for a failed query, so the two cases read
// differently in an EXPECT_EQ message.
inline std::string query_text(Connection& c, const std::string& sql) {
    auto r = c.query_optional_text(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << r.error();
    return r.has_value() ? r->value_or("<null>") : "<error>";
}

// Rows of the tables that exist at `version`, one or two per table.
inline void insert_sample_rows(Connection& c, std::int64_t version) {
    // Each insert names only some columns and leaves the rest to the schema's defaults, which
    // expect_sample_rows later reads.
    exec(c,
         "INSERT INTO app_setting(key, value) VALUES('keep', 'yes');"
         "INSERT INTO mcp_secret(id, credentials, created_at, updated_at) VALUES(7, 'secret-ref', 't', 't');"
         "INSERT INTO mcp_server(id, name, slug, created_at, updated_at) VALUES(7, 'Seven', 'seven', 't', 't');"
         "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, created_at, updated_at) "
         "  VALUES(7, 7, 7, 'Seven', 'seven', 't', 't');"
         "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at) VALUES(70, 7, 'x', 5, 't');"
         "INSERT INTO oauth_client(id, server_url, client_id, created_at, updated_at) "
         "  VALUES(1, 'https://a.example', 'cid', 't', 't');"
         "INSERT INTO auth_token(access_token, expires_at, created_at, updated_at) VALUES('a', 'e', 't', 't');");
    // Rows for the tool_config tables are inserted only from version 5, and rows for the desktop
    // tables only from version 6.
    if (version >= 5) {
        exec(c,
             "INSERT INTO tool_config_ownership(tool, key, fingerprint, written_at) VALUES('codex', 'k', 'f', 't');"
             "INSERT INTO tool_config_foreign_endpoint(tool, endpoint, recorded_at) "
             "  VALUES('claude-code', 'https://x', 't');");
    }
    if (version >= 6) {
        exec(c,
             "INSERT INTO desktop_device(id, installation_id, updated_at) VALUES(1, 'inst', 't');"
             "INSERT INTO desktop_device_token(source, secret_ref, expires_at, issued_at) "
             "  VALUES('codex.otel', 'secure:device:codex', 'e', 'i');"
             "INSERT INTO desktop_device_sync(id, state, checked_at) VALUES(1, 'ready', 't');");
    }
}

// The rows of insert_sample_rows, as they must read at version 11.
inline void expect_sample_rows(Connection& c, std::int64_t version) {
    // Besides the inserted values, these checks read columns the inserts never set and expect the
    // defaults a migrated file gives them: display_order 0, method tools/call with sync_status
    // PENDING, token_endpoint_auth_method none and tools_json {}.
    EXPECT_EQ(query_text(c, "SELECT value FROM app_setting WHERE key='keep'"), "yes");
    EXPECT_EQ(query_text(c, "SELECT credentials FROM mcp_secret WHERE id=7"), "secret-ref");
    EXPECT_EQ(query_text(c, "SELECT slug || display_order FROM mcp_server WHERE id=7"), "seven0");
    EXPECT_EQ(query_int(c, "SELECT manager_distribution_allowed FROM mcp_connection WHERE id=7"), 1);
    EXPECT_EQ(query_text(c, "SELECT tool_name || method || sync_status FROM audit_log WHERE id=70"),
              "xtools/callPENDING");
    EXPECT_EQ(query_text(c, "SELECT token_endpoint_auth_method FROM oauth_client WHERE id=1"), "none");
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM auth_token"), 1);
    if (version >= 5) {
        EXPECT_EQ(query_text(c, "SELECT fingerprint FROM tool_config_ownership WHERE tool='codex'"), "f");
        EXPECT_EQ(query_text(c, "SELECT endpoint FROM tool_config_foreign_endpoint"), "https://x");
    }
    if (version >= 6) {
        EXPECT_EQ(query_text(c, "SELECT installation_id FROM desktop_device"), "inst");
        EXPECT_EQ(query_text(c, "SELECT secret_ref FROM desktop_device_token WHERE source='codex.otel'"),
                  "secure:device:codex");
        EXPECT_EQ(query_text(c, "SELECT state || tools_json FROM desktop_device_sync"), "ready{}");
    }
}

// A file at `version` as the migrations up to it leave it, with sample rows.
inline void make_file_at_version(const fs::path& path, std::int64_t version, bool with_rows = true) {
    // The migration stops at `version`, so the file holds that version's schema.
    Connection c = open_plain(path);
    auto migrated = migrate_schema_to_version(c, version);
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    if (with_rows) insert_sample_rows(c, version);
}

// type, name, table and statement of every schema object, sorted.
inline std::vector<std::string> schema_of(Connection& c) {
    std::vector<std::string> out;
    // Sorting by type and then name makes two files with the same schema give equal lists,
    // whatever order their objects were created in. Objects without SQL text get an empty last
    // field.
    auto stmt = c.prepare("SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
    EXPECT_TRUE(stmt.has_value());
    while (stmt.has_value() && *stmt->step()) {
        out.push_back(stmt->column_text(0) + "|" + stmt->column_text(1) + "|" + stmt->column_text(2) + "|" +
                      stmt->column_text(3));
    }
    return out;
}

inline std::vector<std::string> schema_of(const fs::path& path) {
    Connection c = open_plain(path);
    return schema_of(c);
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary mode; a missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ignored;
    // A missing or unreadable folder gives an empty list because the error code is ignored.
    // Entries come in directory order, which is unspecified.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) out.push_back(entry.path());
    return out;
}

}  // namespace halvix::infrastructure::sqlite::testing
