/*
 * Tests the desktop database layer on files in temporary folders. It covers where the database
 * path comes from and what open_path does to a missing, empty, current, older, newer, damaged or
 * foreign file. It also covers the backups made before a migration, recovery after a kill in the
 * middle of one, the once-only seeding of the built-in MCP server, and a read-only peek at the
 * active profile. The current schema is version 11 throughout. The tests inspect files through
 * fixture helpers such as open_plain, exec, query_int and query_text. FileStamp captures a file's
 * content and modification time, so a refused open can be shown to have left the file untouched.
 */
#include "infrastructure/sqlite/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <optional>
#include <string>

#include "infrastructure/sqlite/fixtures.hpp"
#include "support/crash_child.hpp"
#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

struct FileStamp {
    std::string bytes;
    timespec mtime{};
    // Both the bytes and the nanosecond mtime must match, so a rewrite with identical content
    // still counts as a change.
    bool operator==(const FileStamp& other) const {
        return bytes == other.bytes && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec;
    }
};

// st_mtim is the POSIX nanosecond timestamp. A failed stat is reported against the path but still
// yields a stamp whose time is zero.
FileStamp stamp(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {read_bytes(path), st.st_mtim};
}

// Replacing the expected with an error destroys the held DesktopDatabase. That is how these tests
// close a database before opening its file again.
void close_db(std::expected<DesktopDatabase, std::string>& db) { db = std::unexpected(std::string()); }

TEST(DatabasePath, EnvironmentReplacesTheWholePath) {
    ScopedTempDir dir;
    {
        // The variable gives the whole file path, which is used exactly as given.
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", (dir / "custom" / "my.db").string());
        auto path = database_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, dir / "custom" / "my.db");
        EXPECT_FALSE(fs::exists(dir / "custom"));  // a pure lookup
    }
    {
        // With the variable unset, the path is the XDG data home joined with
        // Halvix/desktop-v2.sqlite3.
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", std::nullopt);
        ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        auto path = database_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, dir / "data" / "Halvix" / "desktop-v2.sqlite3");
    }
    {
        // Text that is not UTF-8 is not taken as a path.
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", std::string("/tmp/\xff\xfe.db"));
        ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        // The invalid value is skipped and the data-folder path is used instead of failing.
        EXPECT_EQ(*database_path(), dir / "data" / "Halvix" / "desktop-v2.sqlite3");
    }
    {
        // An empty value is unset: what is recorded lands in the data folder's file and outlives the run.
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", std::string());
        ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
        EXPECT_EQ(*database_path(), dir / "data" / "Halvix" / "desktop-v2.sqlite3");
        // Opening there creates the Halvix folder and the file itself.
        auto db = DesktopDatabase::open_path(*database_path());
        ASSERT_TRUE(db) << db.error();
        close_db(db);
        EXPECT_TRUE(fs::is_regular_file(dir / "data" / "Halvix" / "desktop-v2.sqlite3"));
    }
}

TEST(OpenPath, MissingFileIsCreatedMigratedAndSeeded) {
    ScopedTempDir dir;
    const fs::path file = dir / "a" / "b" / "desktop-v2.sqlite3";
    // The parent folders a/b are created as needed. A new file needs no backup, so no backups
    // folder appears.
    auto db = DesktopDatabase::open_path(file);
    ASSERT_TRUE(db) << db.error();
    close_db(db);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "backups"));

    Connection c = open_plain(file);
    // Eleven migrations run, each recorded in schema_migration, and user_version ends at 11.
    EXPECT_EQ(*c.user_version(), 11);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
    // After migration the file is in WAL journal mode.
    EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(c, "SELECT value FROM app_setting WHERE key='context7Seeded'"), "true");
    // The seeded columns are joined into one string, so a single comparison pins every value,
    // including the flags and display order.
    EXPECT_EQ(query_text(c, "SELECT id||name||slug||description||server_type||is_enabled||request_redaction_policy||"
                            "response_redaction_policy||toon_conversion_enabled||dynamic_search_enabled||display_order "
                            "FROM mcp_server"),
              "1Context7context7最新のライブラリドキュメントを検索OFFICIAL1OFFOFF010");
    EXPECT_EQ(query_text(c, "SELECT id||credentials||needs_reauth FROM mcp_secret"), "1none0");
    EXPECT_EQ(query_text(c, "SELECT id||server_id||secret_id||name||slug||transport_type||args||url||auth_type||"
                            "is_enabled||display_order||IFNULL(command,'-') FROM mcp_connection"),
              "111Context7context7STREAMABLE_HTTP[]https://mcp.context7.com/mcpNONE10-");
    // created_at and updated_at hold one ISO 8601 timestamp with a +00:00 offset, the same for
    // both.
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_server WHERE created_at = updated_at AND "
                           "created_at LIKE '____-__-__T__:__:__%+00:00'"),
              1);
}

TEST(OpenPath, EmptyFileAndCurrentFileAreNotBackedUp) {
    ScopedTempDir dir;
    const fs::path empty = dir / "empty.sqlite3";
    // A zero-length file is treated like a missing one: it is migrated in place with no backup.
    std::ofstream(empty).close();
    auto db = DesktopDatabase::open_path(empty);
    ASSERT_TRUE(db) << db.error();
    EXPECT_FALSE(fs::exists(dir / "backups"));
    // with_connection runs the callback on the database's connection and returns the callback's
    // result.
    EXPECT_EQ(db->with_connection([](Connection& c) { return *c.user_version(); }), 11);
    {
        // lock yields a handle that dereferences to the connection while it is held.
        auto locked = db->lock();
        // A file of an earlier build that had no migration rows gains them.
        exec(*locked, "DELETE FROM schema_migration WHERE version IN (3, 4)");
    }
    close_db(db);

    // Reopening a file already at 11 adds back the missing migration rows, still without a backup,
    // since the schema itself is current.
    db = DesktopDatabase::open_path(empty);
    ASSERT_TRUE(db) << db.error();
    close_db(db);
    EXPECT_FALSE(fs::exists(dir / "backups"));
    Connection c = open_plain(empty);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM schema_migration"), 11);
}

TEST(OpenPath, NewerFileIsRefusedAndLeftAlone) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    {
        Connection c = open_plain(file);
        // The file claims schema 12, one past what this build knows.
        exec(c, "CREATE TABLE future(x); INSERT INTO future VALUES(1); PRAGMA user_version = 12;");
    }
    const FileStamp before = stamp(file);
    auto db = DesktopDatabase::open_path(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Desktop v2 DBのスキーマv12はこのアプリのv11より新しいため開けません");
    // The file was refused before any write. The stamp matches, and the journal mode below is
    // still delete, so WAL was never switched on.
    EXPECT_TRUE(stamp(file) == before);
    EXPECT_FALSE(fs::exists(dir / "backups"));
    Connection c = open_plain(file);
    EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "delete");
}

TEST(OpenPath, DamagedFileIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::int64_t version;
        const char* error;
        bool backup_expected;
    };
    // A current file is only checked, so it fails with no backup. An older file is copied to
    // backups before migrating, and its failure carries the other message.
    const Case cases[] = {
        {"current file", 11, "DB整合性検査に失敗しました: row 1 missing from index damage_a", false},
        {"older file", 9, "DBバックアップの整合性検査に失敗しました: row 1 missing from index damage_a", true},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ScopedTempDir dir;
        const fs::path file = dir / "desktop-v2.sqlite3";
        // Version 11 is reached by a real open. Other versions come from make_file_at_version.
        if (test_case.version == 11) {
            auto db = DesktopDatabase::open_path(file);
            ASSERT_TRUE(db) << db.error();
        } else {
            make_file_at_version(file, test_case.version);
        }
        {
            // An index whose entries no longer match its table.
            Connection c = open_plain(file);
            // writable_schema lets the index definition be rewritten to column b while its entries
            // still hold column a. integrity_check then reports a row missing from the index.
            exec(c,
                 "CREATE TABLE damage(a, b); CREATE INDEX damage_a ON damage(a);"
                 "INSERT INTO damage VALUES(1, 'x'), (2, 'y');"
                 "PRAGMA writable_schema = ON;"
                 "UPDATE sqlite_master SET sql = 'CREATE INDEX damage_a ON damage(b)' WHERE name = 'damage_a';");
        }
        const FileStamp before = stamp(file);

        auto db = DesktopDatabase::open_path(file);
        ASSERT_FALSE(db);
        EXPECT_EQ(db.error(), test_case.error);
        EXPECT_TRUE(stamp(file) == before);
        EXPECT_EQ(files_in(dir / "backups").size(), test_case.backup_expected ? 1u : 0u);
        Connection c = open_plain(file);
        // The original file keeps its version, since nothing was migrated.
        EXPECT_EQ(*c.user_version(), test_case.version);
    }
}

TEST(OpenPath, ForeignDatabaseIsBackedUpAndLeftUnmigrated) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    {
        Connection c = open_plain(file);
        // The table's name matches one in the schema but its columns differ, and user_version
        // stays 0, so the file reads as version 0.
        exec(c, "CREATE TABLE app_setting(k, v); INSERT INTO app_setting VALUES('mine', 1);");
    }
    const auto schema_before = schema_of(file);
    auto db = DesktopDatabase::open_path(file);
    ASSERT_FALSE(db);
    // The first migration's CREATE TABLE collides, and SQLite's message is returned unchanged.
    EXPECT_EQ(db.error(), "table app_setting already exists");

    const auto backups = files_in(dir / "backups");
    ASSERT_EQ(backups.size(), 1u);
    // A backup name starts with desktop-v<from>-before-v<to>-, here from 0 to 11.
    EXPECT_EQ(backups[0].filename().string().rfind("desktop-v0-before-v11-", 0), 0u);
    Connection c = open_plain(file);
    EXPECT_EQ(*c.user_version(), 0);
    // The failed migration is undone: the schema and data match the file as it was before the
    // open.
    EXPECT_EQ(schema_of(c), schema_before);
    EXPECT_EQ(query_int(c, "SELECT v FROM app_setting WHERE k='mine'"), 1);
}

TEST(OpenPath, FailedMigrationIsRetriedWithANewBackup) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    make_file_at_version(file, 10);
    {
        Connection c = open_plain(file);
        // Creating this table in advance makes the step from 10 to 11 fail.
        exec(c, "CREATE TABLE desktop_device_token_next(x)");
    }
    auto db = DesktopDatabase::open_path(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "table desktop_device_token_next already exists");
    EXPECT_EQ(files_in(dir / "backups").size(), 1u);
    {
        Connection c = open_plain(file);
        EXPECT_EQ(*c.user_version(), 10);
        exec(c, "DROP TABLE desktop_device_token_next");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next backup gets another name
    db = DesktopDatabase::open_path(file);
    ASSERT_TRUE(db) << db.error();
    // The retry makes a second backup instead of reusing the first.
    EXPECT_EQ(files_in(dir / "backups").size(), 2u);
}

// A kill at any marked point of a migration: the next open migrates, and every file
// in backups/ is a whole copy of the old database (a partial one never counts).
TEST(OpenPath, AKillAtAnyPointOfAMigrationIsRecoveredByTheNextOpen) {
    // At each named point the open runs in a child that is killed there. The parent then reopens
    // the file.
    for (const char* point : {"migration.backup-copied", "migration.backup-renamed", "migration.before-commit"}) {
        SCOPED_TRACE(point);
        ScopedTempDir dir;
        const fs::path file = dir / "desktop-v2.sqlite3";
        // The file starts at version 3 with sample rows, so every migration from 3 to 11 runs.
        make_file_at_version(file, 3);
        const auto end = test::run_until_crash_point(point, [&] { return DesktopDatabase::open_path(file).has_value(); });
        ASSERT_EQ(end, test::ChildEnd::KilledAtPoint);

        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the next backup gets another name
        auto db = DesktopDatabase::open_path(file);
        ASSERT_TRUE(db) << db.error();
        close_db(db);
        {
            Connection c = open_plain(file);
            EXPECT_EQ(*c.user_version(), 11);
            // The rows written at version 3 survive both the interrupted migration and the
            // completed one.
            expect_sample_rows(c, 3);
        }
        const auto backups = files_in(dir / "backups");
        ASSERT_FALSE(backups.empty());
        for (const auto& backup : backups) {
            SCOPED_TRACE(backup.filename().string());
            EXPECT_EQ(backup.extension(), ".sqlite3");  // no temporary left
            Connection c = open_plain(backup);
            // Every backup is a complete and sound copy of the version-3 file, including its
            // app_setting row.
            EXPECT_EQ(*c.user_version(), 3);
            EXPECT_EQ(*c.integrity_check(), "ok");
            EXPECT_EQ(query_text(c, "SELECT value FROM app_setting WHERE key='keep'"), "yes");
        }
    }
}

TEST(OpenPath, UncreatableFoldersGiveTheSystemText) {
    ScopedTempDir dir;
    std::ofstream(dir / "plain-file").close();
    // A path that runs through a regular file fails with the system's error text, passed on
    // without wrapping.
    auto db = DesktopDatabase::open_path(dir / "plain-file" / "sub" / "desktop-v2.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Not a directory");

    // The backup folder's name is taken by a file: the older file is not migrated.
    make_file_at_version(dir / "old.sqlite3", 4);
    // A file named backups blocks creating the backup folder, and the migration does not go ahead
    // without it.
    std::ofstream(dir / "backups").close();
    db = DesktopDatabase::open_path(dir / "old.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Not a directory");
    Connection c = open_plain(dir / "old.sqlite3");
    EXPECT_EQ(*c.user_version(), 4);
}

TEST(OpenPath, FoldersTheUserMayNotWriteGiveTheSystemText) {
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    ScopedTempDir dir;
    // The temp folder becomes 0755, so the unprivileged user can enter it but cannot create sub or
    // backups there.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    make_file_at_version(dir / "old.sqlite3", 9);
    // The old file is writable by everyone, so any refusal comes from the folder, not the file.
    fs::permissions(dir / "old.sqlite3", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::group_write | fs::perms::others_read |
                                             fs::perms::others_write);
    const fs::path unreachable = dir / "sub" / "desktop-v2.sqlite3";
    const fs::path old = dir / "old.sqlite3";
    // The checks run as nobody and report through the exit status: 1 if the unreachable folder did
    // not give Permission denied, 2 if the backups folder did not, 0 when both did.
    const int status = halvix::test::run_as_user(halvix::test::kNobodyUid, halvix::test::kNobodyGid, [&] {
        auto folder = DesktopDatabase::open_path(unreachable);
        if (folder || folder.error() != "Permission denied") return 1;
        auto backup = DesktopDatabase::open_path(old);  // the backups folder cannot be made
        if (backup || backup.error() != "Permission denied") return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Neither the backups folder nor the migration came about.
    EXPECT_FALSE(fs::exists(dir / "backups"));
    Connection c = open_plain(old);
    EXPECT_EQ(*c.user_version(), 9);
}

TEST(BackupBeforeMigration, NeedsAParentFolder) {
    auto c = Connection::open_in_memory();
    ASSERT_TRUE(c);
    // The bare file name has no parent folder, so the backup destination cannot be resolved.
    auto result = backup_before_migration(*c, "desktop-v2.sqlite3", 3);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "DBバックアップ先を解決できません");
}

TEST(Seed, RunsOnceAndAgainOnlyWhenItsMarkerIsMissing) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    ASSERT_TRUE(DesktopDatabase::open_path(file));
    {
        // The user removes the built-in server: it stays removed.
        Connection c = open_plain(file);
        // The seeded server and connection are deleted while the context7Seeded marker stays.
        exec(c, "DELETE FROM mcp_server WHERE id = 1; DELETE FROM mcp_connection WHERE id = 1;");
    }
    // The marker is still present, so reopening does not seed again.
    ASSERT_TRUE(DesktopDatabase::open_path(file));
    {
        Connection c = open_plain(file);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_server"), 0);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_connection"), 0);
        EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_secret"), 1);
        // Removing the marker makes the next open seed again. The changed credentials check that
        // an existing secret row is not overwritten.
        exec(c, "DELETE FROM app_setting WHERE key = 'context7Seeded'; UPDATE mcp_secret SET credentials='kept';");
    }
    ASSERT_TRUE(DesktopDatabase::open_path(file));
    Connection c = open_plain(file);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_server WHERE id = 1 AND slug = 'context7'"), 1);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_connection WHERE id = 1"), 1);
    EXPECT_EQ(query_text(c, "SELECT credentials FROM mcp_secret WHERE id = 1"), "kept");  // existing row left alone
    EXPECT_EQ(query_text(c, "SELECT value FROM app_setting WHERE key = 'context7Seeded'"), "true");
}

TEST(Seed, FailureLeavesNeitherRowsNorMarker) {
    ScopedTempDir dir;
    Connection c = open_plain(dir / "x.sqlite3");
    // migrate_schema on its own builds the tables without seeding.
    ASSERT_TRUE(migrate_schema(c));
    // Another server already uses the slug.
    exec(c, "INSERT INTO mcp_server(id, name, slug, created_at, updated_at) VALUES(5,'Other','context7','t','t')");
    // The seed's insert hits the unique slug, and the seed is undone as a whole: no transaction
    // stays open, and neither the secret nor the marker remains.
    auto seeded = seed_context7_once(c);
    ASSERT_FALSE(seeded);
    EXPECT_EQ(seeded.error(), "UNIQUE constraint failed: mcp_server.slug");
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM mcp_secret"), 0);
    EXPECT_EQ(query_int(c, "SELECT COUNT(*) FROM app_setting WHERE key='context7Seeded'"), 0);
}

TEST(Peek, ReadsTheProfileWithoutTouchingAnything) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    {
        auto db = DesktopDatabase::open_path(file);
        ASSERT_TRUE(db);
        // A new database has no activeProfile setting.
        EXPECT_EQ(DesktopDatabase::peek_active_profile_at(file), std::nullopt);
        ASSERT_TRUE(db->set_setting("activeProfile", "personal"));
    }
    const FileStamp before = stamp(file);
    // The peek reads the setting without changing the file's bytes or mtime.
    EXPECT_EQ(DesktopDatabase::peek_active_profile_at(file), std::optional<std::string>("personal"));
    EXPECT_TRUE(stamp(file) == before);
    {
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", file.string());
        // Without an argument, the peek takes the path from the environment variable.
        EXPECT_EQ(DesktopDatabase::peek_active_profile(), std::optional<std::string>("personal"));
    }

    // A missing file is not created; a database without settings gives none.
    EXPECT_EQ(DesktopDatabase::peek_active_profile_at(dir / "missing.sqlite3"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite3"));
    {
        Connection c = open_plain(dir / "other.sqlite3");
        exec(c, "CREATE TABLE t(x)");
    }
    const FileStamp other_before = stamp(dir / "other.sqlite3");
    EXPECT_EQ(DesktopDatabase::peek_active_profile_at(dir / "other.sqlite3"), std::nullopt);
    EXPECT_TRUE(stamp(dir / "other.sqlite3") == other_before);
    std::ofstream(dir / "garbage.sqlite3") << "this is not a database file, just text that is long enough";
    EXPECT_EQ(DesktopDatabase::peek_active_profile_at(dir / "garbage.sqlite3"), std::nullopt);
    EXPECT_EQ(DesktopDatabase::peek_active_profile_at(dir.path()), std::nullopt);  // a folder
    {
        ScopedEnv env("HALVIX_DESKTOP_NEXT_DB", (dir / "nothing-here.sqlite3").string());
        EXPECT_EQ(DesktopDatabase::peek_active_profile(), std::nullopt);
        EXPECT_FALSE(fs::exists(dir / "nothing-here.sqlite3"));
    }
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
