/*
 * Holds the built-in schema migrations as SQL batches in one ordered array and applies them to a
 * database file. `run_migration_step` reads the file's user_version, refuses a file newer than
 * this build, and opens a BEGIN IMMEDIATE transaction. Inside it, `apply_migrations` checks the
 * version again, runs every script newer than the file, writes a schema_migration row per listed
 * migration, sets user_version and runs an integrity check. Any failure rolls the whole step back;
 * success commits. `migrate_schema` targets the current version, and `migrate_schema_to_version`
 * runs only a leading slice of the list.
 */
#include "infrastructure/sqlite/migrations.hpp"

#include <array>

#include <fmt/core.h>

#include "common/crash_points.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/support.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

// Version 1 creates every table of the first schema; every later script only adds columns to these
// tables, drops them, or rebuilds them. secure_secret is unique on (namespace, account), which is
// how a reference such as namespace "mcp" with account "mcp-secret-<id>" finds one encrypted row.
constexpr std::string_view kBaseline = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE app_setting (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE schema_migration (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL
);

CREATE TABLE secure_secret (
    namespace TEXT NOT NULL,
    account TEXT NOT NULL,
    algorithm TEXT NOT NULL DEFAULT 'xchacha20-poly1305',
    key_version INTEGER NOT NULL DEFAULT 1,
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(namespace, account)
);

CREATE TABLE mcp_server (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    slug TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL DEFAULT '',
    server_type TEXT NOT NULL DEFAULT 'OFFICIAL',
    is_enabled INTEGER NOT NULL DEFAULT 1,
    request_redaction_policy TEXT NOT NULL DEFAULT 'OFF',
    response_redaction_policy TEXT NOT NULL DEFAULT 'OFF',
    toon_conversion_enabled INTEGER NOT NULL DEFAULT 0,
    dynamic_search_enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE mcp_secret (
    id INTEGER PRIMARY KEY,
    credentials TEXT NOT NULL,
    needs_reauth INTEGER NOT NULL DEFAULT 0,
    last_auth_error_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE mcp_connection (
    id INTEGER PRIMARY KEY,
    server_id INTEGER NOT NULL REFERENCES mcp_server(id) ON DELETE CASCADE,
    secret_id INTEGER NOT NULL REFERENCES mcp_secret(id),
    name TEXT NOT NULL,
    slug TEXT NOT NULL,
    transport_type TEXT NOT NULL DEFAULT 'STDIO',
    command TEXT,
    args TEXT NOT NULL DEFAULT '[]',
    url TEXT,
    auth_type TEXT NOT NULL DEFAULT 'NONE',
    icon_path TEXT,
    cloud_slug TEXT,
    cloud_version INTEGER,
    is_enabled INTEGER NOT NULL DEFAULT 1,
    display_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(server_id, slug)
);

CREATE TABLE mcp_tool (
    id INTEGER PRIMARY KEY,
    connection_id INTEGER NOT NULL REFERENCES mcp_connection(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    input_schema TEXT NOT NULL DEFAULT '{}',
    custom_name TEXT,
    custom_description TEXT,
    is_allowed INTEGER NOT NULL DEFAULT 1,
    access_mode TEXT NOT NULL DEFAULT 'UNKNOWN',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(connection_id, name)
);

CREATE TABLE mcp_tool_embedding_cache (
    id INTEGER PRIMARY KEY,
    tool_id INTEGER NOT NULL REFERENCES mcp_tool(id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    text_version INTEGER NOT NULL,
    content_hash TEXT NOT NULL,
    dim INTEGER NOT NULL,
    vector BLOB NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE(tool_id, model_id, text_version)
);

CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY,
    server_id INTEGER NOT NULL REFERENCES mcp_server(id) ON DELETE CASCADE,
    tool_name TEXT NOT NULL,
    duration_ms INTEGER NOT NULL,
    is_success INTEGER NOT NULL DEFAULT 1,
    client_name TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE audit_log_daily_summary (
    day TEXT NOT NULL,
    server_id INTEGER NOT NULL,
    connection_name TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(day, server_id, connection_name)
);

CREATE TABLE audit_log_daily_client_summary (
    day TEXT NOT NULL,
    client_name TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(day, client_name)
);

CREATE TABLE auth_token (
    id INTEGER PRIMARY KEY,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    id_token TEXT,
    expires_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE oauth_client (
    id INTEGER PRIMARY KEY,
    server_url TEXT NOT NULL UNIQUE,
    client_id TEXT NOT NULL,
    client_secret TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE ai_coding_metric (
    id INTEGER PRIMARY KEY,
    tool TEXT NOT NULL,
    model TEXT,
    category TEXT NOT NULL,
    value REAL NOT NULL,
    recorded_at TEXT NOT NULL,
    attributes_json TEXT
);

CREATE TABLE ai_coding_trace (
    id INTEGER PRIMARY KEY,
    tool TEXT NOT NULL,
    model TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_ms INTEGER,
    status TEXT,
    attributes_json TEXT
);

CREATE TABLE ai_coding_metric_hourly_summary (
    bucket TEXT NOT NULL,
    tool TEXT NOT NULL,
    model TEXT NOT NULL,
    metric_name TEXT NOT NULL,
    total_value REAL NOT NULL DEFAULT 0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(bucket, tool, model, metric_name)
);

CREATE TABLE ai_coding_member_daily_summary (
    day TEXT NOT NULL,
    member TEXT NOT NULL,
    tool TEXT NOT NULL,
    input_tokens REAL NOT NULL DEFAULT 0,
    output_tokens REAL NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0,
    session_count INTEGER NOT NULL DEFAULT 0,
    last_seen_at TEXT NOT NULL,
    PRIMARY KEY(day, member, tool)
);
)sql";

// Version 2 only adds columns. Each NOT NULL column carries a default because ADD COLUMN gives
// existing rows that default; for example, old metric rows get sync_status 'PENDING' and
// retry_count 0.
constexpr std::string_view kOauthAndTelemetry = R"sql(
ALTER TABLE oauth_client ADD COLUMN auth_server_metadata TEXT NOT NULL DEFAULT '{}';
ALTER TABLE oauth_client ADD COLUMN protected_resource TEXT;
ALTER TABLE oauth_client ADD COLUMN token_endpoint_auth_method TEXT NOT NULL DEFAULT 'none';
ALTER TABLE oauth_client ADD COLUMN is_dcr INTEGER NOT NULL DEFAULT 0;

ALTER TABLE ai_coding_metric ADD COLUMN metric_name TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_metric ADD COLUMN token_type TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_profile TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_manager_url TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_user_id TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE ai_coding_metric ADD COLUMN synced_at TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_coding_metric ADD COLUMN last_sync_error TEXT;

ALTER TABLE ai_coding_trace ADD COLUMN trace_id TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_trace ADD COLUMN span_name TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_trace ADD COLUMN span_kind TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN category TEXT NOT NULL DEFAULT 'other';
ALTER TABLE ai_coding_trace ADD COLUMN sync_profile TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_manager_url TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_user_id TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE ai_coding_trace ADD COLUMN synced_at TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_coding_trace ADD COLUMN last_sync_error TEXT;
)sql";

// Version 3 extends audit_log. Its sync_status defaults to 'PENDING', so audit rows that already
// exist count as unsent; version 9's owner backfill selects rows by that column.
constexpr std::string_view kMcpRuntimeAndAudit = R"sql(
ALTER TABLE mcp_server ADD COLUMN display_order INTEGER NOT NULL DEFAULT 0;

ALTER TABLE mcp_connection ADD COLUMN manager_catalog_id TEXT;

ALTER TABLE audit_log ADD COLUMN method TEXT NOT NULL DEFAULT 'tools/call';
ALTER TABLE audit_log ADD COLUMN transport_type TEXT NOT NULL DEFAULT 'STDIO';
ALTER TABLE audit_log ADD COLUMN input_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN output_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN error_code INTEGER;
ALTER TABLE audit_log ADD COLUMN error_summary TEXT;
ALTER TABLE audit_log ADD COLUMN detail TEXT;
ALTER TABLE audit_log ADD COLUMN pii_detections TEXT;
ALTER TABLE audit_log ADD COLUMN pii_policy TEXT;
ALTER TABLE audit_log ADD COLUMN response_pii_detections TEXT;
ALTER TABLE audit_log ADD COLUMN response_pii_policy TEXT;
ALTER TABLE audit_log ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE audit_log ADD COLUMN synced_at TEXT;
ALTER TABLE audit_log ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN last_sync_tried_at TEXT;
ALTER TABLE audit_log ADD COLUMN connection_name TEXT;
ALTER TABLE audit_log ADD COLUMN client_version TEXT;
)sql";

// Version 4 gives manager_distribution_allowed a default of 1, so existing connections stay
// selectable by the runtime projection, which filters on manager_distribution_allowed=1.
constexpr std::string_view kCanonicalCatalogAudit = R"sql(
ALTER TABLE mcp_connection ADD COLUMN manager_canonical_catalog_id TEXT;
ALTER TABLE mcp_connection ADD COLUMN manager_distribution_allowed INTEGER NOT NULL DEFAULT 1;

ALTER TABLE audit_log ADD COLUMN catalog_id TEXT;
ALTER TABLE audit_log ADD COLUMN http_status INTEGER;
)sql";

// Version 5 adds two tables whose CHECK accepts only two tool names. Version 8 widens that CHECK
// by rebuilding both tables.
constexpr std::string_view kToolConfigOwnership = R"sql(
CREATE TABLE tool_config_ownership (
    tool TEXT NOT NULL CHECK (tool IN ('claude-code', 'codex')),
    key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    written_at TEXT NOT NULL,
    PRIMARY KEY (tool, key)
);

CREATE TABLE tool_config_foreign_endpoint (
    tool TEXT PRIMARY KEY CHECK (tool IN ('claude-code', 'codex')),
    endpoint TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
)sql";

// Version 6 adds three tables. CHECK (id = 1) limits desktop_device and desktop_device_sync to a
// single row each, and desktop_device_token holds at most one row per allowed source.
constexpr std::string_view kDesktopDevice = R"sql(
CREATE TABLE desktop_device (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    installation_id TEXT NOT NULL,
    manager_url TEXT,
    device_id TEXT,
    organization_id TEXT,
    organization_name TEXT,
    owner_email TEXT,
    registered_at TEXT,
    revoked_at TEXT,
    updated_at TEXT NOT NULL
);

CREATE TABLE desktop_device_token (
    source TEXT PRIMARY KEY CHECK (source IN ('claude_code.otel', 'codex.otel')),
    secret_ref TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    issued_at TEXT NOT NULL
);

CREATE TABLE desktop_device_sync (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    state TEXT NOT NULL,
    detail TEXT,
    policy_version TEXT,
    tools_json TEXT NOT NULL DEFAULT '{}',
    checked_at TEXT NOT NULL
);
)sql";

// Version 7 drops the four ai_coding tables that versions 1 and 2 created and extended, and adds
// one column to desktop_device_sync.
constexpr std::string_view kDropLocalAiTelemetry = R"sql(
DROP TABLE IF EXISTS ai_coding_metric;
DROP TABLE IF EXISTS ai_coding_trace;
DROP TABLE IF EXISTS ai_coding_metric_hourly_summary;
DROP TABLE IF EXISTS ai_coding_member_daily_summary;

ALTER TABLE desktop_device_sync ADD COLUMN desktop_json TEXT;
)sql";

// Version 8 widens CHECK constraints by rebuilding each table, because a CHECK cannot be altered
// in place. The new table is created as "_next", the rows are copied, and only then is the old
// table dropped and the new one renamed. Every existing row passes the new CHECK because the new
// allowed set contains the old one.
constexpr std::string_view kGeminiCliToolConfig = R"sql(
CREATE TABLE tool_config_ownership_next (
    tool TEXT NOT NULL CHECK (tool IN ('claude-code', 'codex', 'gemini-cli')),
    key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    written_at TEXT NOT NULL,
    PRIMARY KEY (tool, key)
);
INSERT INTO tool_config_ownership_next (tool, key, fingerprint, written_at)
    SELECT tool, key, fingerprint, written_at FROM tool_config_ownership;
DROP TABLE tool_config_ownership;
ALTER TABLE tool_config_ownership_next RENAME TO tool_config_ownership;

CREATE TABLE tool_config_foreign_endpoint_next (
    tool TEXT PRIMARY KEY CHECK (tool IN ('claude-code', 'codex', 'gemini-cli')),
    endpoint TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
INSERT INTO tool_config_foreign_endpoint_next (tool, endpoint, recorded_at)
    SELECT tool, endpoint, recorded_at FROM tool_config_foreign_endpoint;
DROP TABLE tool_config_foreign_endpoint;
ALTER TABLE tool_config_foreign_endpoint_next RENAME TO tool_config_foreign_endpoint;

CREATE TABLE desktop_device_token_next (
    source TEXT PRIMARY KEY CHECK (source IN ('claude_code.otel', 'codex.otel', 'gemini_cli.otel')),
    secret_ref TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    issued_at TEXT NOT NULL
);
INSERT INTO desktop_device_token_next (source, secret_ref, expires_at, issued_at)
    SELECT source, secret_ref, expires_at, issued_at FROM desktop_device_token;
DROP TABLE desktop_device_token;
ALTER TABLE desktop_device_token_next RENAME TO desktop_device_token;
)sql";

// Unsent audit rows written before owners were recorded belong to whoever is
// signed in now, if anyone is.
constexpr std::string_view kAuditLogOwner = R"sql(
ALTER TABLE audit_log ADD COLUMN owner_issuer TEXT;
ALTER TABLE audit_log ADD COLUMN owner_subject TEXT;
ALTER TABLE audit_log ADD COLUMN owner_organization TEXT;

UPDATE audit_log SET
    owner_issuer = (SELECT value FROM app_setting WHERE key = 'oidcIssuer'),
    owner_subject = (SELECT value FROM app_setting WHERE key = 'authSubject'),
    owner_organization = (
        SELECT CASE
            WHEN json_valid(value) AND json_type(value, '$.organizationSlug') = 'text'
            THEN json_extract(value, '$.organizationSlug')
        END
        FROM app_setting WHERE key = 'organizationProfile'
    )
WHERE sync_status <> 'SYNCED'
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'activeProfile' AND value = 'organization')
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'oidcIssuer')
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'authSubject');
)sql";

// Version 10 adds one nullable column.
constexpr std::string_view kCoworkContentCapturePolicy = R"sql(
ALTER TABLE desktop_device_sync ADD COLUMN cowork_content_capture_json TEXT;
)sql";

// Version 11 repeats version 8's rebuild pattern for desktop_device_token, adding a fourth allowed
// source, and then adds a column to desktop_device_sync.
constexpr std::string_view kCopilotOtelToken = R"sql(
CREATE TABLE desktop_device_token_next (
    source TEXT PRIMARY KEY CHECK (source IN ('claude_code.otel', 'codex.otel', 'gemini_cli.otel', 'copilot.otel')),
    secret_ref TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    issued_at TEXT NOT NULL
);
INSERT INTO desktop_device_token_next (source, secret_ref, expires_at, issued_at)
    SELECT source, secret_ref, expires_at, issued_at FROM desktop_device_token;
DROP TABLE desktop_device_token;
ALTER TABLE desktop_device_token_next RENAME TO desktop_device_token;

ALTER TABLE desktop_device_sync ADD COLUMN copilot_policy_json TEXT;
)sql";

// The entries must stay in ascending order with no gaps from version 1.
// `migrate_schema_to_version` takes the first `target` entries and assumes they are exactly
// versions 1 to target. The array's size matches kCurrentSchemaVersion, 11.
constexpr std::array<DatabaseMigration, 11> kMigrations{{
    {1, "baseline", kBaseline},
    {2, "oauth-and-telemetry", kOauthAndTelemetry},
    {3, "mcp-runtime-and-audit", kMcpRuntimeAndAudit},
    {4, "canonical-catalog-audit", kCanonicalCatalogAudit},
    {5, "tool-config-ownership", kToolConfigOwnership},
    {6, "desktop-device", kDesktopDevice},
    {7, "drop-local-ai-telemetry", kDropLocalAiTelemetry},
    {8, "gemini-cli-tool-config", kGeminiCliToolConfig},
    {9, "audit-log-owner", kAuditLogOwner},
    {10, "cowork-content-capture-policy", kCoworkContentCapturePolicy},
    {11, "copilot-otel-token", kCopilotOtelToken},
}};

// Builds the refusal message for a file whose user_version exceeds kCurrentSchemaVersion. The
// message names both the file's version and this build's version.
std::string newer_schema_error(std::int64_t version) {
    return fmt::format("Desktop v2 DBのスキーマv{}はこのアプリのv{}より新しいため移行できません", version,
                       kCurrentSchemaVersion);
}

// Everything after BEGIN IMMEDIATE, up to but not including COMMIT.
std::expected<void, std::string> apply_migrations(Connection& connection,
                                                  std::span<const DatabaseMigration> migrations,
                                                  std::int64_t target) {
    // Another connection may have migrated the file between our first look and
    // taking the write lock: decide on the version as it is now.
    auto current = connection.user_version();
    // The check is repeated here, under the write lock, so it judges the file as it is now.
    HALVIX_TRY(current);
    if (*current > kCurrentSchemaVersion) return std::unexpected(newer_schema_error(*current));

    // One timestamp is shared by every schema_migration row inserted in this run.
    const std::string now = detail::now_rfc3339();
    // Only scripts newer than the file run. For example, a file at version 9 with the full list
    // runs scripts 10 and 11 and skips 1 to 9.
    for (const DatabaseMigration& migration : migrations) {
        if (migration.version > *current) {
            // A failing script returns its error at once; run_migration_step then rolls back, so
            // no script's changes survive on their own.
            if (auto ran = connection.execute_batch(migration.script); !ran) return ran;
        }
        // This insert runs for every listed migration, including the skipped ones, so any missing
        // history rows are filled in. Because version is the primary key, INSERT OR IGNORE keeps
        // the original applied_at of rows that already exist.
        auto recorded = connection.execute(
            "INSERT OR IGNORE INTO schema_migration(version,name,applied_at) VALUES(?1,?2,?3)",
            migration.version, migration.name, now);
        HALVIX_TRY(recorded);
    }

    // The version written is `target`, whichever scripts actually ran.
    if (auto set = connection.set_user_version(target); !set) return set;

    // The integrity check runs before commit, so any result other than "ok" becomes an error and
    // the caller discards the whole step.
    auto integrity = connection.integrity_check();
    HALVIX_TRY(integrity);
    if (*integrity != "ok") return std::unexpected("DB整合性検査に失敗しました: " + *integrity);
    return {};
}

// Wraps apply_migrations in one immediate transaction: it commits only when everything succeeded
// and rolls back on any error.
std::expected<void, std::string> run_migration_step(Connection& connection,
                                                    std::span<const DatabaseMigration> migrations,
                                                    std::int64_t target) {
    // This first check, made before any lock is taken, refuses a newer file without opening a
    // transaction.
    auto version = connection.user_version();
    HALVIX_TRY(version);
    if (*version > kCurrentSchemaVersion) return std::unexpected(newer_schema_error(*version));

    // An immediate transaction takes the write lock at BEGIN, so no other writer can change the
    // file between reading its version and applying scripts.
    auto tx = Transaction::begin(connection, TransactionKind::Immediate);
    HALVIX_TRY(tx);
    if (auto applied = apply_migrations(connection, migrations, target); !applied) {
        tx->rollback();
        return applied;
    }
    // This point is reached only after every change is in place and before any of it is committed.
    common::crash_points::reached("migration.before-commit");
    return tx->commit();
}

}  // namespace

std::span<const DatabaseMigration> builtin_migrations() { return kMigrations; }

// A linear scan of the built-in list; an unknown version yields an empty view.
std::string_view migration_script(std::int64_t version) {
    for (const DatabaseMigration& migration : kMigrations) {
        if (migration.version == version) return migration.script;
    }
    return {};
}

std::expected<void, std::string> migrate_schema(Connection& connection) {
    return migrate_schema_with(connection, builtin_migrations());
}

std::expected<void, std::string> migrate_schema_with(Connection& connection,
                                                     std::span<const DatabaseMigration> migrations) {
    return run_migration_step(connection, migrations, kCurrentSchemaVersion);
}

// Accepts only targets from 1 to kCurrentSchemaVersion. For example, target 9 passes the first
// nine entries (versions 1 to 9) and leaves user_version at 9.
std::expected<void, std::string> migrate_schema_to_version(Connection& connection, std::int64_t target) {
    if (target < 1 || target > kCurrentSchemaVersion) {
        return std::unexpected(fmt::format("unknown schema version {}", target));
    }
    return run_migration_step(connection, builtin_migrations().first(static_cast<std::size_t>(target)), target);
}

}  // namespace halvix::infrastructure::sqlite
