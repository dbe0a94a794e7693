#pragma once
// The database's schema versions and the step that brings a file to the current one.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {

// The schema version this build writes (SQLite's user_version).
inline constexpr std::int64_t kCurrentSchemaVersion = 11;

struct DatabaseMigration {
    std::int64_t version;
    std::string_view name;
    // A batch of statements run as one.
    std::string_view script;
};

// The built-in list, versions 1 to 11 in ascending order.
std::span<const DatabaseMigration> builtin_migrations();
// The script of one built-in version; empty for an unknown version.
std::string_view migration_script(std::int64_t version);

// The migration step over the built-in list: refuses a newer file, then inside one
// BEGIN IMMEDIATE transaction runs every script newer than the file, records a
// schema_migration row per migration, sets the version to 11, checks integrity and
// commits. All or nothing.
std::expected<void, std::string> migrate_schema(Connection& connection);
std::expected<void, std::string> migrate_schema_with(Connection& connection,
                                                     std::span<const DatabaseMigration> migrations);

// The same step, but stopping at an older version: the built-in migrations up to
// `target` run and the file is left at that version. Makes files as earlier
// releases left them.
std::expected<void, std::string> migrate_schema_to_version(Connection& connection, std::int64_t target);

}  // namespace halvix::infrastructure::sqlite
