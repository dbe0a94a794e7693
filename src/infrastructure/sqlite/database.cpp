/*
 * Locates, opens and prepares the desktop SQLite database, and shares its one connection behind a
 * mutex. Opening runs in a fixed order: create the parent folder, note whether the file already
 * held data, refuse a newer schema, copy an older non-empty file into backups/ with SQLite's
 * online backup API, switch to WAL, migrate, seed the built-in MCP server once, then ensure the
 * audit indexes. The free functions work on a connection whose lock the caller holds. The
 * DesktopDatabase members take the lock and hand the connection to those same functions. The
 * active-profile peek opens the file read-only and never migrates or creates it.
 */
#include "infrastructure/sqlite/database.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "common/crash_points.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/support.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

// Each sqlite3_backup_step call copies this many pages. The pause between calls gives other users
// of the source a chance to run between steps.
constexpr int kBackupPagesPerStep = 64;
constexpr auto kBackupPause = std::chrono::milliseconds(10);
// A source or copy that stays locked this many pauses in a row ends the backup.
constexpr int kBackupMaxLockedSteps = kBusyTimeoutMs / 10;

std::string os_error_text(const std::error_code& error) { return error.message(); }

// Copies the source's main database over the target's main database. The loop ends on DONE, on any
// code other than OK, BUSY or LOCKED, or on more than kBackupMaxLockedSteps BUSY/LOCKED steps in a
// row. An OK step resets the count, so only an unbroken run of locks stops the copy. Success needs
// both a DONE step and a clean finish.
std::expected<void, std::string> copy_database(Connection& source, Connection& target) {
    sqlite3_backup* backup = sqlite3_backup_init(target.raw(), "main", source.raw(), "main");
    // sqlite3_backup_init reports its failure on the target connection, so the message is read
    // from there.
    if (backup == nullptr) return std::unexpected(target.error_message());
    int locked_steps = 0;
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            // The count is raised before the compare, so the copy stops on lock number
            // kBackupMaxLockedSteps + 1. rc is then still BUSY or LOCKED, which turns the result
            // into an error below.
            if (++locked_steps > kBackupMaxLockedSteps) break;
        } else if (rc == SQLITE_OK) {
            locked_steps = 0;
        } else {
            break;
        }
        std::this_thread::sleep_for(kBackupPause);
    }
    // Finishing always releases the backup and leaves its result on the target.
    const int finished = sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE && finished == SQLITE_OK) return {};
    std::string message = target.error_message();
    // When the finish succeeded, or the target reports SQLite's text for "no error", the target's
    // message says nothing about the failure. The generic text for the last step's code is used
    // instead.
    if (finished == SQLITE_OK || message == "not an error") message = sqlite3_errstr(rc);
    return std::unexpected(std::move(message));
}

}  // namespace

// If the variable is not valid UTF-8, the data-folder default is used instead of an error. The
// only failure is an unknown data folder.
std::expected<fs::path, std::string> database_path() {
    // An empty value counts as unset: SQLite would take it for a temporary database that is lost at exit.
    if (const char* value = std::getenv("HALVIX_DESKTOP_NEXT_DB");
        value != nullptr && *value != '\0' && common::utf8::is_valid(value)) {
        return fs::path(value);
    }
    auto data = platform::paths::data_dir();
    if (!data) return std::unexpected(std::string("OS data directory is unavailable"));
    return *data / "Halvix" / "desktop-v2.sqlite3";
}

// The backup name puts the old version, the current version and the clock in milliseconds
// together. For example, old_version 9 gives desktop-v9-before-v<current>-<millis>.sqlite3, so
// repeated migrations of the same version never collide.
std::expected<void, std::string> backup_before_migration(Connection& connection, const fs::path& path,
                                                         std::int64_t old_version) {
    const fs::path parent = path.parent_path();
    // A bare file name has no folder to put backups/ beside, so the backup is refused rather than
    // written to the working directory.
    if (parent.empty()) return std::unexpected(std::string("DBバックアップ先を解決できません"));
    const fs::path folder = parent / "backups";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(os_error_text(error));

    const fs::path file = folder / fmt::format("desktop-v{}-before-v{}-{}.sqlite3", old_version,
                                               kCurrentSchemaVersion, detail::now_unix_millis());
    // The copy is made under a temporary name, checked, flushed and then renamed, so a
    // crash never leaves a partial file that passes for a backup. Temporaries of a
    // killed run go first.
    std::vector<fs::path> earlier;
    // The error-code overloads stop the scan on the first failure instead of throwing.
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().native();
        // A leftover such as "desktop-v9-x.sqlite3.tmp.42" maps back to "desktop-v9-x.sqlite3".
        // The cut keeps everything up to the end of ".sqlite3". That base is what
        // remove_stale_temporaries receives.
        if (const auto at = name.find(".sqlite3.tmp."); name.starts_with("desktop-v") && at != std::string::npos) {
            earlier.push_back(folder / name.substr(0, at + std::string_view(".sqlite3").size()));
        }
    }
    // A failed folder scan only skips the cleanup; it does not fail the backup.
    error.clear();
    for (const auto& base : earlier) platform::files::remove_stale_temporaries(base);
    const fs::path temporary = platform::files::temporary_path_for(file);
    // Removes the temporary file and any rollback journal, WAL or shared-memory file that SQLite
    // may have left beside it, ignoring every error.
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(fs::path(temporary.native() + suffix), ignored);
    };
    // A whole copy that fails its integrity check (the database itself is damaged) is
    // kept like any backup; only an unfinished copy is thrown away.
    std::expected<void, std::string> checked;
    {
        // The block scope closes the copy's connection before the file is synced and renamed.
        auto copy = Connection::open(temporary);
        if (!copy) {
            discard();
            return std::unexpected(copy.error());
        }
        if (auto copied = copy_database(connection, *copy); !copied) {
            copy = std::unexpected(std::string());  // closes the copy before it is removed
            discard();
            return copied;
        }
        // The integrity check gives "ok" for a sound copy and otherwise a text report. Either
        // failure is only stored in checked. The copy is still synced and renamed, and the error
        // comes back at the end.
        auto integrity = copy->integrity_check();
        if (!integrity) {
            checked = std::unexpected(integrity.error());
        } else if (*integrity != "ok") {
            checked = std::unexpected("DBバックアップの整合性検査に失敗しました: " + *integrity);
        }
    }
    // Syncing before the rename means the final name only ever points at content that is on disk.
    if (auto synced = platform::files::sync_file(temporary); !synced) {
        discard();
        return std::unexpected(std::move(synced.error().message));
    }
    common::crash_points::reached("migration.backup-copied");
    if (auto renamed = platform::files::rename_into_place(temporary, file); !renamed) {
        discard();
        return std::unexpected(std::move(renamed.error().message));
    }
    common::crash_points::reached("migration.backup-renamed");
    // Gives success, or the integrity error with the backup already in place under its final name.
    return checked;
}

// All three rows use the fixed id 1, and the connection row points at server 1 and secret 1. The
// marker is written last in the same transaction callback. An earlier failed insert returns before
// it, so the next open seeds again.
std::expected<void, std::string> seed_context7_once(Connection& connection) {
    auto seeded = connection.query_optional_int64(
        "SELECT EXISTS(SELECT 1 FROM app_setting WHERE key='context7Seeded')");
    HALVIX_TRY(seeded);
    // A missing answer counts as not seeded.
    if (seeded->value_or(0) != 0) return {};

    // Every insert leaves existing rows alone, so two connections seeding the same
    // file at once both succeed.
    const std::string now = detail::now_rfc3339();
    return in_transaction(connection, [&](Connection& c) -> std::expected<void, std::string> {
        auto secret = c.execute(
            "INSERT INTO mcp_secret(id, credentials, needs_reauth, created_at, updated_at) "
            "SELECT 1, 'none', 0, ?1, ?1 WHERE NOT EXISTS (SELECT 1 FROM mcp_secret WHERE id = 1)",
            now);
        HALVIX_TRY(secret);
        auto server = c.execute(
            "INSERT INTO mcp_server(id, name, slug, description, server_type, is_enabled, "
            "request_redaction_policy, response_redaction_policy, toon_conversion_enabled, "
            "dynamic_search_enabled, created_at, updated_at) "
            "SELECT 1, 'Context7', 'context7', ?2, 'OFFICIAL', 1, 'OFF', 'OFF', 0, 1, ?1, ?1 "
            "WHERE NOT EXISTS (SELECT 1 FROM mcp_server WHERE id = 1)",
            now, std::string_view("最新のライブラリドキュメントを検索"));
        HALVIX_TRY(server);
        auto link = c.execute(
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, transport_type, args, url, "
            "auth_type, is_enabled, display_order, created_at, updated_at) "
            "SELECT 1, 1, 1, 'Context7', 'context7', 'STREAMABLE_HTTP', '[]', ?2, 'NONE', 1, 0, ?1, ?1 "
            "WHERE NOT EXISTS (SELECT 1 FROM mcp_connection WHERE id = 1)",
            now, kContext7Url);
        HALVIX_TRY(link);
        auto marker = c.execute(
            "INSERT INTO app_setting(key, value) VALUES('context7Seeded', 'true') "
            "ON CONFLICT(key) DO NOTHING");
        HALVIX_TRY(marker);
        return {};
    });
}

std::expected<std::optional<std::string>, std::string> get_setting(Connection& connection, std::string_view key) {
    return connection.query_optional_text("SELECT value FROM app_setting WHERE key = ?1", key);
}

// Upsert: a new key is inserted and an existing key has its value replaced.
std::expected<void, std::string> set_setting(Connection& connection, std::string_view key, std::string_view value) {
    auto changed = connection.execute(
        "INSERT INTO app_setting(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        key, value);
    HALVIX_TRY(changed);
    return {};
}

// Deleting a key that does not exist succeeds.
std::expected<void, std::string> delete_setting(Connection& connection, std::string_view key) {
    auto changed = connection.execute("DELETE FROM app_setting WHERE key=?1", key);
    HALVIX_TRY(changed);
    return {};
}

// --- DesktopDatabase --------------------------------------------------------

std::expected<DesktopDatabase, std::string> DesktopDatabase::open_path(const fs::path& path) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return std::unexpected(os_error_text(error));
    }

    // The size is read before opening, because opening can create an empty file. A missing or
    // zero-byte file counts as new, so it gets no backup.
    std::error_code size_error;
    const auto size = fs::file_size(path, size_error);
    const bool had_content = !size_error && size > 0;

    auto connection = Connection::open(path);
    HALVIX_TRY(connection);

    auto version = connection->user_version();
    HALVIX_TRY(version);
    // A newer schema is refused before anything is written to the file.
    if (*version > kCurrentSchemaVersion) {
        return std::unexpected(fmt::format("Desktop v2 DBのスキーマv{}はこのアプリのv{}より新しいため開けません",
                                           *version, kCurrentSchemaVersion));
    }

    // The backup is taken before the journal switch and the migration, so it holds the file
    // exactly as it was found.
    if (had_content && *version != kCurrentSchemaVersion) {
        HALVIX_TRY(backup_before_migration(*connection, path, *version));
    }

    // WAL mode is stored in the file itself. synchronous=NORMAL applies to this connection only.
    HALVIX_TRY(connection->execute_batch("PRAGMA journal_mode=WAL"));
    HALVIX_TRY(connection->execute_batch("PRAGMA synchronous=NORMAL"));

    HALVIX_TRY(migrate_schema(*connection));
    HALVIX_TRY(seed_context7_once(*connection));
    HALVIX_TRY(ensure_audit_indexes(*connection));

    // State lives on the heap, so the mutex keeps its address when the DesktopDatabase is moved.
    return DesktopDatabase(std::move(*connection));
}

std::optional<std::string> DesktopDatabase::peek_active_profile() {
    auto path = database_path();
    if (!path) return std::nullopt;
    return peek_active_profile_at(*path);
}

std::optional<std::string> DesktopDatabase::peek_active_profile_at(const fs::path& path) {
    std::error_code error;
    // A missing path, or one that is not a regular file, gives none before any open, so the peek
    // never creates a file.
    if (!fs::is_regular_file(path, error) || error) return std::nullopt;
    auto connection = Connection::open_read_only(path);
    if (!connection) return std::nullopt;
    auto stmt = connection->prepare("SELECT value FROM app_setting WHERE key='activeProfile'");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    // A step error, a missing row or a non-text value all give none.
    if (!row || !*row || stmt->column_type(0) != ColumnType::Text) return std::nullopt;
    return stmt->column_text(0);
}

// The returned Locked holds the mutex until it is destroyed. Calling another member while it lives
// deadlocks.
DesktopDatabase::Locked DesktopDatabase::lock() { return Locked(state_->mutex, state_->connection); }

std::expected<std::optional<std::string>, std::string> DesktopDatabase::get_setting(std::string_view key) {
    auto locked = lock();
    return sqlite::get_setting(locked.connection(), key);
}

std::expected<void, std::string> DesktopDatabase::set_setting(std::string_view key, std::string_view value) {
    auto locked = lock();
    return sqlite::set_setting(locked.connection(), key, value);
}

std::expected<void, std::string> DesktopDatabase::delete_setting(std::string_view key) {
    auto locked = lock();
    return sqlite::delete_setting(locked.connection(), key);
}

std::expected<std::string, std::string> DesktopDatabase::installation_id() {
    auto locked = lock();
    return sqlite::installation_id(locked.connection());
}

// The usual path is one read. Generating and inserting an id happens only when the setting is
// absent.
std::expected<std::string, std::string> installation_id(Connection& c) {
    auto existing = sqlite::get_setting(c, "installationId");
    HALVIX_TRY(existing);
    if (*existing) return std::move(**existing);

    // Insert only when still absent and read back, so that handles racing on the
    // first use all end up with the one value that was stored.
    auto inserted = c.execute(
        "INSERT INTO app_setting(key, value) VALUES('installationId', ?1) ON CONFLICT(key) DO NOTHING",
        detail::random_hex_128());
    HALVIX_TRY(inserted);
    auto stored = sqlite::get_setting(c, "installationId");
    HALVIX_TRY(stored);
    if (!*stored) return std::unexpected(std::string("installationId is missing after it was stored"));
    return std::move(**stored);
}

// The expiry is formatted before the lock is taken, so bad input fails without touching the
// database. Delete followed by insert leaves at most one auth_token row. That row stores a fixed
// reference text instead of the tokens themselves.
std::expected<void, std::string> DesktopDatabase::replace_auth_token_metadata(std::int64_t expires_at_unix_seconds) {
    const std::string now = detail::now_rfc3339();
    const auto expires_at = common::time::format_rfc3339_unix_seconds(expires_at_unix_seconds);
    if (!expires_at) return std::unexpected(std::string("invalid token expiration"));

    auto locked = lock();
    return in_transaction(locked.connection(), [&](Connection& c) -> std::expected<void, std::string> {
        HALVIX_TRY(c.execute("DELETE FROM auth_token"));
        auto inserted = c.execute(
            "INSERT INTO auth_token(access_token,refresh_token,id_token,expires_at,created_at,updated_at) "
            "VALUES('secure:auth:oidc-tokens',NULL,NULL,?1,?2,?2)",
            *expires_at, now);
        HALVIX_TRY(inserted);
        return {};
    });
}

// A single statement needs no transaction. An empty table is not an error.
std::expected<void, std::string> DesktopDatabase::clear_auth_token_metadata() {
    auto locked = lock();
    auto cleared = locked->execute("DELETE FROM auth_token");
    HALVIX_TRY(cleared);
    return {};
}

}  // namespace halvix::infrastructure::sqlite
