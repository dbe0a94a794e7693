/*
 * Tests run_database_migration_smoke both directly and through the halvix executable's
 * --database-migration-smoke switch, each test pointing TMPDIR at a fresh temporary folder.
 * Success must yield the fixed JSON report and leave that folder empty. A TMPDIR that is missing
 * or a plain file must fail: a non-empty error, or exit code 1 with one stderr line.
 */
#include "application/desktop_runtime/database_migration_smoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// Compared as exact dump text, so key order and spacing count; the command test expects this text
// plus one newline.
constexpr const char* kReport =
    R"({"backupCreated":true,"backupIntegrity":"ok","backupVersion":1,"currentIntegrity":"ok","currentVersion":11,"preserved":true})";

// Counts direct children only, enough to show the smoke removed everything it made in TMPDIR.
int entries_in(const fs::path& folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++n;
    return n;
}

TEST(DatabaseMigrationSmoke, PassesAndLeavesNoFolderBehind) {
    ScopedTempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto report = run_database_migration_smoke();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), kReport);
    EXPECT_EQ(entries_in(tmp.path()), 0);
}

TEST(DatabaseMigrationSmoke, FailureIsReported) {
    ScopedTempDir tmp;
    ScopedEnv env("TMPDIR", (tmp / "missing").string());
    auto report = run_database_migration_smoke();
    ASSERT_FALSE(report);
    EXPECT_FALSE(report.error().empty());
}

TEST(DatabaseMigrationSmokeCommand, PrintsOneCompactLine) {
    ScopedTempDir tmp;
    // HOME, XDG_DATA_HOME and the database path all point inside tmp and are never created, so the
    // empty-folder check also shows none of them was written.
    const auto result = test_support::run_halvix(
        {"--database-migration-smoke"},
        {{"TMPDIR", tmp.path().string()},
         {"HOME", (tmp / "home").string()},
         {"XDG_DATA_HOME", (tmp / "data").string()},
         {"HALVIX_DESKTOP_NEXT_DB", (tmp / "user-db" / "desktop-v2.sqlite3").string()}});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, std::string(kReport) + "\n");
    EXPECT_EQ(result.stderr_text, "");
    // Nothing of the user's is touched and the temporary folder is gone.
    EXPECT_EQ(entries_in(tmp.path()), 0);
}

TEST(DatabaseMigrationSmokeCommand, FailureGoesToStandardError) {
    ScopedTempDir tmp;
    // A regular file where TMPDIR expects a folder.
    std::ofstream(tmp / "not-a-folder").close();
    const auto result = test_support::run_halvix({"--database-migration-smoke"},
                                                 {{"TMPDIR", (tmp / "not-a-folder").string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stdout_text, "");
    const std::string prefix = "Desktop v2 database migration smoke failed: ";
    // rfind(prefix, 0) returns 0 only when the text starts with prefix; the size check demands a
    // message after it besides the newline.
    EXPECT_EQ(result.stderr_text.rfind(prefix, 0), 0u) << result.stderr_text;
    EXPECT_GT(result.stderr_text.size(), prefix.size() + 1);
    EXPECT_EQ(result.stderr_text.back(), '\n');
    // The only newline being the last character means stderr is exactly one line.
    EXPECT_EQ(result.stderr_text.find('\n'), result.stderr_text.size() - 1);
}

}  // namespace
}  // namespace halvix::application::desktop_runtime
