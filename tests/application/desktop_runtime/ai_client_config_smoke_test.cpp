// The AI client configuration self-test, run through the executable.
#include "application/desktop_runtime/ai_client_config_smoke.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace fs = std::filesystem;
using test_support::run_halvix;
using test_support::ScopedTempDir;

// The exact report line, naming eight clients to match verifiedCount 8.
constexpr const char* kReport =
    R"({"isolated":true,"verifiedClients":["claude-desktop","claude-code","cursor","windsurf","cline","vscode",)"
    R"("zed","codex-cli"],"verifiedCount":8})";

TEST(AiClientConfigSmokeCommand, PrintsTheReportAndLeavesNothingInTheTemporaryFolder) {
    ScopedTempDir tmp;
    fs::create_directories(tmp / "tmp");
    fs::create_directories(tmp / "home");
    // TMPDIR and HOME point into the test folder; other options are passed along, yet the output
    // must be the one report with nothing left behind in either folder.
    const auto result = run_halvix({"--mcp-proxy", "--ai-client-config-smoke", "--database-migration-smoke"},
                                   {{"TMPDIR", (tmp / "tmp").string()}, {"HOME", (tmp / "home").string()}});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, std::string(kReport) + "\n");
    EXPECT_EQ(result.stderr_text, "");
    EXPECT_TRUE(fs::is_empty(tmp / "tmp"));
    EXPECT_TRUE(fs::is_empty(tmp / "home"));  // the user's own files are not touched
}

TEST(AiClientConfigSmokeCommand, FailureGoesToStandardError) {
    ScopedTempDir tmp;
    // A plain file used as TMPDIR makes the self-test fail with not_a_directory, whose std::errc
    // message the expected text contains.
    std::ofstream(tmp / "not-a-folder").close();
    const auto result = run_halvix({"--ai-client-config-smoke"}, {{"TMPDIR", (tmp / "not-a-folder").string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Desktop v2 AI client config smoke failed: " +
                                      std::make_error_code(std::errc::not_a_directory).message() + "\n");
}

// Exit code 2 and the fixture's text even though the fixture option comes after the self-test's
// option.
TEST(AiClientConfigSmokeCommand, FixtureOptionComesFirst) {
    ScopedTempDir tmp;
    const auto result = run_halvix({"--ai-client-config-smoke", "--e2e-fixture"}, {{"TMPDIR", tmp.path().string()}});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.stdout_text, "");
    EXPECT_EQ(result.stderr_text, "Desktop v2 E2E fixture requires the e2e-webdriver feature\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(AiClientConfigSmokeCommand, ForwardsTheSelfTest) {
    ScopedTempDir tmp;
    // Sets TMPDIR in this process; the in-process report matches the command's output without its
    // newline.
    test_support::ScopedEnv env("TMPDIR", tmp.path().string());
    auto report = run_ai_client_config_smoke();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), kReport);
}

}  // namespace
}  // namespace halvix::application::desktop_runtime
