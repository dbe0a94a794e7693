// --copilot-otlp-headers, run as the real executable: one JSON line with the
// authorisation header, or {}, and exit status 0 in every case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/drop_privileges.hpp"
#include "support/run_executable.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using halvix::test_support::ProgramResult;
using halvix::test_support::run_halvix;
using halvix::test_support::ScopedTempDir;

// Creates the parent folders, truncates the file, writes the text, then sets the mode, which is
// owner read and write unless given.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

// HOME and XDG_DATA_HOME point into tmp, so the token is read only from token_file under the data
// folder.
class CopilotHeadersMode : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    fs::path home = tmp / "home";
    fs::path data = tmp / "data";
    fs::path token_file = data / "Halvix" / "copilot-otlp-token.json";

    ProgramResult run(const std::vector<std::string>& args = {"--copilot-otlp-headers"}) {
        return run_halvix(args, {{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}});
    }
};

TEST_F(CopilotHeadersMode, ValidTokenGivesTheAuthorizationHeader) {
    // The quote and backslash in the token check that the header value is JSON-escaped again on
    // output. The expiry lies far in the future.
    write(token_file, R"({"token":"tok\"en\\1","expiresAt":"2200-01-01T00:00:00+09:00"})");
    // The headers option wins over every other option, wherever it stands.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--copilot-otlp-headers"},
             {"--mcp-proxy", "--copilot-otlp-headers"},
             {"--copilot-otlp-headers", "--mcp-proxy", "--server", "x"},
             {"--database-migration-smoke", "--e2e-fixture", "--copilot-otlp-headers"},
         }) {
        const auto result = run(args);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.stdout_text, "{\"Authorization\":\"Bearer tok\\\"en\\\\1\"}\n");
        EXPECT_EQ(result.stderr_text, "");
    }
}

// Each malformed, expired or missing token gives exactly {} on stdout, nothing on stderr and
// status 0. The data folder is cleared per case so that no earlier token remains.
TEST_F(CopilotHeadersMode, EveryBadCaseGivesAnEmptyObject) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"absent", ""},
        {"expired", R"({"token":"t","expiresAt":"2000-01-01T00:00:00Z"})"},
        {"empty token", R"({"token":"","expiresAt":"2200-01-01T00:00:00Z"})"},
        {"not JSON", "{token"},
        {"missing expiry", R"({"token":"t"})"},
        {"bad expiry", R"({"token":"t","expiresAt":"soon"})"},
        {"repeated key", R"({"token":"t","token":"u","expiresAt":"2200-01-01T00:00:00Z"})"},
        {"not UTF-8", "{\"token\":\"\xff\",\"expiresAt\":\"2200-01-01T00:00:00Z\"}"},
    };
    for (const auto& [name, text] : cases) {
        fs::remove_all(data);
        if (name != "absent") write(token_file, text);
        const auto result = run();
        EXPECT_EQ(result.exit_code, 0) << name;
        EXPECT_EQ(result.stdout_text, "{}\n") << name;
        EXPECT_EQ(result.stderr_text, "") << name;
    }
    fs::remove_all(data);
    fs::create_directories(token_file);  // a folder in the file's place
    EXPECT_EQ(run().stdout_text, "{}\n");
}

TEST_F(CopilotHeadersMode, OnlyTheDataFolderIsLookedAt) {
    // The fallback location device sync uses when there is no data folder.
    write(home / ".halvix" / "copilot-otlp-token.json", R"({"token":"t","expiresAt":"2200-01-01T00:00:00Z"})");
    const auto result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "{}\n");
}

TEST_F(CopilotHeadersMode, NoHomeAtAllGivesAnEmptyObject) {
    // Needs root to switch to an unlisted user id. The child returns 1 for a non-zero exit and 2
    // for wrong output, so the outcomes can be told apart.
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to run as a user without a home";
    // A user id without a password entry, HOME and XDG_DATA_HOME unset: no data folder.
    fs::permissions(tmp.path(), fs::perms(0755));
    const int rc = halvix::test::run_as_user(54321, 54321, [&] {
        auto result = halvix::test_support::run_halvix({"--copilot-otlp-headers"},
                                                       {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
        if (result.exit_code != 0) return 1;
        return result.stdout_text == "{}\n" && result.stderr_text.empty() ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(CopilotHeadersMode, ClosedStandardOutputStillExitsWithZero) {
    write(token_file, R"({"token":"t","expiresAt":"2200-01-01T00:00:00Z"})");
    halvix::platform::process::SpawnOptions options;
    options.executable = HALVIX_EXECUTABLE;
    options.args = {"--copilot-otlp-headers"};
    options.env_set = {{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}};
    // Standard error is not piped, so only standard output is closed early.
    options.pipe_stderr = false;
    auto child = halvix::platform::process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    child->close_stdout();  // nobody reads: the write fails with EPIPE
    auto code = child->wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
}

// Copilot starts this mode often: it must not load what only other modes use.
// The dynamic loader reports every library it maps (LD_DEBUG=libs) on standard
// error; none of the lazily loaded ones may be among them.
TEST_F(CopilotHeadersMode, LoadsNoneOfTheLibrariesOfOtherModes) {
    write(token_file, R"({"token":"t","expiresAt":"2200-01-01T00:00:00Z"})");
    const auto result = run_halvix({"--copilot-otlp-headers"}, {{"HOME", home.string()},
                                                                 {"XDG_DATA_HOME", data.string()},
                                                                 {"LD_DEBUG", std::string("libs")}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "{\"Authorization\":\"Bearer t\"}\n");
    // Checks that the loader printed something, so that the absence checks below cannot pass on
    // empty output.
    ASSERT_NE(result.stderr_text.find("library=libc.so"), std::string::npos) << "the loader reported nothing";
    for (const char* library : {"libsecret", "libglib", "libgio", "libgobject", "libcurl", "libplist", "libidn2",
                                "libgtk", "libwebkit"}) {
        EXPECT_EQ(result.stderr_text.find(std::string("library=") + library), std::string::npos) << library;
    }
}

}  // namespace
