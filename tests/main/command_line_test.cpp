// The executable's command-line modes, run as a separate process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

using halvix::test_support::run_halvix;
using halvix::test_support::ScopedTempDir;

// The exact and only line written when the fixture option is chosen, with exit status 2.
constexpr const char* kFixtureLine = "Desktop v2 E2E fixture requires the e2e-webdriver feature\n";

// The fixture option wins wherever it stands, over the migration smoke and the proxy.
TEST(CommandLine, E2eFixtureOnlyReportsThatItIsMissing) {
    const std::vector<std::vector<std::string>> cases{
        {"--e2e-fixture"},
        {"--database-migration-smoke", "--e2e-fixture"},  // tested before the self-tests
        {"--mcp-proxy", "x", "--e2e-fixture"},
    };
    for (const auto& args : cases) {
        const auto result = run_halvix(args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_EQ(result.stderr_text, kFixtureLine);
        EXPECT_EQ(result.stdout_text, "");
    }
}

// Near-miss spellings match nothing, so the desktop application starts. The test only checks that
// neither the fixture nor the migration smoke ran.
TEST(CommandLine, OptionsMatchOnlyAsWholeArguments) {
    ScopedTempDir tmp;
    for (const char* arg : {"--database-migration-smoke=1", "--DATABASE-MIGRATION-SMOKE", "--database-migration",
                            "--e2e-fixture=yes"}) {
        // Without a recognised option the desktop application starts: its files
        // (application entry, log, instance socket) stay in the temporary folder.
        const auto result = run_halvix({arg}, {{"TMPDIR", tmp.path().string()},
                                               {"HOME", (tmp / "home").string()},
                                               {"XDG_DATA_HOME", (tmp / "data").string()},
                                               {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                               {"XDG_STATE_HOME", (tmp / "state").string()},
                                               {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                                               {"HALVIX_DESKTOP_NEXT_DB", (tmp / "db.sqlite3").string()}});
        EXPECT_EQ(result.stdout_text, "") << arg;
        EXPECT_NE(result.exit_code, 2) << arg;
        EXPECT_EQ(result.stderr_text.find("migration smoke"), std::string::npos) << arg;
    }
}

// The migration smoke is chosen over the log-in flag and the proxy, even from the middle of the
// arguments and with only TMPDIR set. Its JSON line starts by reporting that a backup was made.
TEST(CommandLine, SelfTestRunsWhereverItStands) {
    ScopedTempDir tmp;
    const auto result = run_halvix({"--hidden-startup", "--database-migration-smoke", "--mcp-proxy"},
                                   {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text.rfind("{\"backupCreated\":true,", 0), 0u);
}

}  // namespace
