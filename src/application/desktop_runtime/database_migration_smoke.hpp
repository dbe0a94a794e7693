#pragma once
// Self-test of the database migration: a version-1 file in a temporary folder is
// opened for real (backed up and migrated) and both files are checked.
#include <expected>
#include <string>

#include "common/json.hpp"

namespace halvix::application::desktop_runtime {

// The report {"backupCreated","backupIntegrity","backupVersion","currentIntegrity",
// "currentVersion","preserved"}, or the error text. Leaves no folder behind.
std::expected<common::json::Json, std::string> run_database_migration_smoke();

}  // namespace halvix::application::desktop_runtime
