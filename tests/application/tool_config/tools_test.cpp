// Tools, states, reports and their JSON; tool detection and the in-use rules.
#include <gtest/gtest.h>

#include "application/tool_config/executable.hpp"
#include "application/tool_config/tools.hpp"
#include "platform/paths.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

// Tool names are lowercase, dashed and matched exactly. copilot is a token source but not a Tool.
TEST(ToolNames, TextsAndOrder) {
    EXPECT_EQ(to_text(Tool::ClaudeCode), "claude-code");
    EXPECT_EQ(to_text(Tool::Codex), "codex");
    EXPECT_EQ(to_text(Tool::GeminiCli), "gemini-cli");
    EXPECT_EQ(tool_from_text("codex"), Tool::Codex);
    EXPECT_FALSE(tool_from_text("Codex").has_value());
    EXPECT_FALSE(tool_from_text("copilot").has_value());

    const std::vector<std::string> states = {"configured",  "reverted",   "overwritten",
                                             "existingConfigDetected", "writeFailed", "notDetected",
                                             "blockedByManagedSettings", "userEdited", "toolOutdated"};
    // The states are listed in enum order, so index i must map both ways to the i-th text.
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(to_text(static_cast<ToolState>(i)), states[i]);
        EXPECT_EQ(tool_state_from_text(states[i]), static_cast<ToolState>(i));
    }
    auto unknown = tool_state_from_text("Configured");
    ASSERT_FALSE(unknown.has_value());
    // The error for an unknown state lists every accepted text in backticks, and this loop checks
    // each one.
    for (const auto& state : states) EXPECT_NE(unknown.error().find("`" + state + "`"), std::string::npos);
}

// serialize leaves out detail and foreignEndpoint when they are unset, and writes state first and
// observedAt last. Non-ASCII detail stays raw UTF-8.
TEST(ToolReportJson, Writing) {
    ToolReport report{ToolState::UserEdited, std::nullopt, std::nullopt, "2026-01-02T03:04:05+00:00"};
    EXPECT_EQ(report.serialize(), R"({"state":"userEdited","observedAt":"2026-01-02T03:04:05+00:00"})");
    report.detail = "設定を書きました";
    report.foreign_endpoint = "https://other.example";
    EXPECT_EQ(report.serialize(),
              R"({"state":"userEdited","detail":"設定を書きました","foreignEndpoint":"https://other.example","observedAt":"2026-01-02T03:04:05+00:00"})");

    common::time::FakeClock clock(common::time::from_unix_millis(1767323045120));  // 2026-01-02T03:04:05.120Z
    // make stamps observedAt from the clock with milliseconds and a +00:00 offset, not Z.
    auto made = ToolReport::make(ToolState::Configured, std::nullopt, std::nullopt, clock);
    EXPECT_EQ(made.observed_at, "2026-01-02T03:04:05.120+00:00");
}

// parse takes keys in any order, ignores unknown ones, and treats a null detail or foreignEndpoint
// as absent.
TEST(ToolReportJson, Reading) {
    auto full = ToolReport::parse(
        R"({"observedAt":"t","foreignEndpoint":"https://f","state":"overwritten","detail":"d","extra":[1]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(*full, (ToolReport{ToolState::Overwritten, "d", "https://f", "t"}));

    auto nulls = ToolReport::parse(R"({"state":"configured","detail":null,"foreignEndpoint":null,"observedAt":"t"})");
    ASSERT_TRUE(nulls.has_value());
    EXPECT_FALSE(nulls->detail.has_value());
    EXPECT_FALSE(nulls->foreign_endpoint.has_value());

    // A missing required field gives an error that names that field.
    auto only_state = ToolReport::parse(R"({"state":"userEdited"})");
    ASSERT_FALSE(only_state.has_value());
    EXPECT_NE(only_state.error().find("observedAt"), std::string::npos);

    auto no_state = ToolReport::parse(R"({"observedAt":"t"})");
    ASSERT_FALSE(no_state.has_value());
    EXPECT_NE(no_state.error().find("state"), std::string::npos);

    // A duplicated key is refused even when both values agree. So are a numeric observedAt, a
    // numeric detail and an upper-case state.
    EXPECT_FALSE(ToolReport::parse(R"({"state":"configured","state":"configured","observedAt":"t"})").has_value());
    EXPECT_FALSE(ToolReport::parse(R"({"state":"configured","observedAt":5})").has_value());
    EXPECT_FALSE(ToolReport::parse(R"({"state":"configured","detail":3,"observedAt":"t"})").has_value());
    EXPECT_FALSE(ToolReport::parse(R"({"state":"CONFIGURED","observedAt":"t"})").has_value());
}

// An empty map serializes as {}. Entries come out in Tool order whatever order they were set in,
// so claude-code leads once it is present.
TEST(ReportsMapJson, ToolOrderAndRoundTrip) {
    EXPECT_EQ(serialize_reports({}), "{}");
    ReportsMap reports;
    reports[Tool::GeminiCli] = {ToolState::ToolOutdated, "old", std::nullopt, "t2"};
    reports[Tool::Codex] = {ToolState::Configured, std::nullopt, std::nullopt, "t1"};
    const std::string text = serialize_reports(reports);
    EXPECT_EQ(text,
              R"({"codex":{"state":"configured","observedAt":"t1"},"gemini-cli":{"state":"toolOutdated","detail":"old","observedAt":"t2"}})");
    auto back = parse_reports(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, reports);

    reports[Tool::ClaudeCode] = {ToolState::WriteFailed, "x", std::nullopt, "t0"};
    EXPECT_TRUE(serialize_reports(reports).starts_with(R"({"claude-code":)"));

    // parse_reports refuses keys that are not Tool names, text that is not an object, and any
    // report that ToolReport::parse would refuse.
    EXPECT_FALSE(parse_reports(R"({"copilot":{"state":"configured","observedAt":"t"}})").has_value());
    EXPECT_FALSE(parse_reports(R"([])").has_value());
    EXPECT_FALSE(parse_reports(R"({"codex":{"state":"configured"}})").has_value());
}

// has_entries is true only for a directory holding at least one entry. A missing path, a plain
// file and an empty directory all give false.
TEST(HasEntries, Cases) {
    TempDir dir;
    EXPECT_FALSE(has_entries(dir / "missing"));
    write_file(dir / "file", "x");
    EXPECT_FALSE(has_entries(dir / "file"));
    std::filesystem::create_directory(dir / "empty");
    EXPECT_FALSE(has_entries(dir / "empty"));
    std::filesystem::create_directory(dir / "full");
    std::filesystem::create_directory(dir / "full" / "one");
    EXPECT_TRUE(has_entries(dir / "full"));
}

// find_in skips a directory named like the tool and a dangling symlink, and accepts a symlink that
// leads to a file.
TEST(ExecutableFind, FindIn) {
    TempDir dir;
    write_file(dir / "a" / "tool", "#!/bin/sh\n", 0644);  // the execute bit is not required
    write_file(dir / "b" / "tool", "#!/bin/sh\n", 0755);
    std::filesystem::create_directories(dir / "c" / "claude");  // a folder is not a hit
    write_file(dir / "target", "x");
    std::filesystem::create_directories(dir / "d");
    std::filesystem::create_symlink(dir / "target", dir / "d" / "claude");
    std::filesystem::create_symlink(dir / "nowhere", dir / "d" / "dangling");

    using executable::find_in;
    // Both a and b hold tool, so a wins by folder order.
    EXPECT_EQ(find_in({dir / "a", dir / "b"}, {"tool"}), dir / "a" / "tool");
    EXPECT_EQ(find_in({dir / "missing", dir / "b"}, {"tool"}), dir / "b" / "tool");
    EXPECT_EQ(find_in({dir / "c"}, {"claude"}), std::nullopt);
    EXPECT_EQ(find_in({dir / "c", dir / "d"}, {"claude"}), dir / "d" / "claude");
    EXPECT_EQ(find_in({dir / "d"}, {"dangling"}), std::nullopt);
    // Folders outer, names inner.
    EXPECT_EQ(find_in({dir / "d", dir / "a"}, {"tool", "claude"}), dir / "d" / "claude");
    EXPECT_EQ(find_in({}, {"tool"}), std::nullopt);
}

// The empty element between the two colons stands for the current folder. find joins it with the
// working directory, so the result is the absolute dir/work/gemini.
TEST(ExecutableFind, EmptyPathElementGivesAnAbsolutePath) {
    TempDir dir;
    write_file(dir / "work" / "gemini", "#!/bin/sh\n", 0755);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir / "work");
    ScopedEnv path("PATH", std::string("/nonexistent-halvix::/also-missing"));
    auto found = executable::find("gemini");
    // The working directory is restored before any assertion, so a failure cannot leave it changed
    // for later tests.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->is_absolute());
    EXPECT_EQ(*found, dir / "work" / "gemini");
}

// search_folders keeps PATH's elements in order, empty ones included. It then appends
// HOME/.local/bin, /opt/homebrew/bin and /usr/local/bin, even when one of them already appeared.
TEST(ExecutableFind, SearchFolders) {
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    {
        ScopedEnv path("PATH", std::string("/x:/opt/homebrew/bin::/y"));
        auto folders = executable::search_folders();
        const std::vector<std::filesystem::path> expected = {
            "/x", "/opt/homebrew/bin", "", "/y", home / ".local" / "bin", "/opt/homebrew/bin", "/usr/local/bin"};
        EXPECT_EQ(folders, expected);
    }
    {
        // With PATH unset, only the three fixed folders remain.
        ScopedEnv path("PATH", std::nullopt);
        auto folders = executable::search_folders();
        const std::vector<std::filesystem::path> expected = {home / ".local" / "bin", "/opt/homebrew/bin",
                                                             "/usr/local/bin"};
        EXPECT_EQ(folders, expected);
    }
    // ~/.local/bin is searched after PATH.
    write_file(home / ".local" / "bin" / "codex", "#!/bin/sh\n", 0755);
    // PATH points at a folder without codex, so the hit comes from the appended HOME/.local/bin.
    ScopedEnv path("PATH", (home / "none").string());
    EXPECT_EQ(executable::find("codex"), home / ".local" / "bin" / "codex");
}

// detect builds every path from HOME, the system root override and PATH. Managed and system
// settings sit under the root's Library/Application Support.
TEST(ToolPathsDetect, Fields) {
    TempDir home;
    TempDir root;
    platform::paths::ScopedSystemRoot system_root(root.path());
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv data_env("XDG_DATA_HOME", std::nullopt);
    ScopedEnv path("PATH", (home / "bin").string());
    write_file(home / "bin" / "claude", "#!/bin/sh\n", 0755);
    write_file(home / "bin" / "gemini", "#!/bin/sh\n", 0755);

    {
        // An empty GEMINI_CLI_SYSTEM_SETTINGS_PATH gives the default under the system root. The
        // nonempty value in the next block is used as given.
        ScopedEnv gemini_settings("GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::string());
        auto paths = ToolPaths::detect();
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(paths->claude_dir, home / ".claude");
        EXPECT_EQ(paths->claude_managed_settings,
                  root / "Library/Application Support/ClaudeCode/managed-settings.json");
        EXPECT_EQ(paths->claude_executable, home / "bin" / "claude");
        EXPECT_EQ(paths->codex_dir, home / ".codex");
        EXPECT_EQ(paths->codex_executable, std::nullopt);
        EXPECT_EQ(paths->gemini_dir, home / ".gemini");
        EXPECT_EQ(paths->gemini_system_settings, root / "Library/Application Support/GeminiCli/settings.json");
        EXPECT_EQ(paths->gemini_executable, home / "bin" / "gemini");
        // With XDG_DATA_HOME unset, the token file falls back to HOME/.local/share/Halvix.
        EXPECT_EQ(paths->copilot_token_file, home / ".local/share/Halvix/copilot-otlp-token.json");
        // gemini_version stays unset even though a gemini executable is found.
        EXPECT_EQ(paths->gemini_version, std::nullopt);
        EXPECT_EQ(paths->settings_file(Tool::ClaudeCode), home / ".claude" / "settings.json");
        EXPECT_EQ(paths->settings_file(Tool::Codex), home / ".codex" / "config.toml");
        EXPECT_EQ(paths->settings_file(Tool::GeminiCli), home / ".gemini" / "settings.json");
        EXPECT_EQ(paths->clone(), *paths);
        // Nothing is created on disk.
        EXPECT_FALSE(std::filesystem::exists(home / ".claude"));
        EXPECT_FALSE(std::filesystem::exists(home / ".local/share/Halvix"));
    }
    {
        ScopedEnv gemini_settings("GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::string("/etc/gemini-cli/settings.json"));
        auto paths = ToolPaths::detect();
        ASSERT_TRUE(paths.has_value());
        EXPECT_EQ(paths->gemini_system_settings, "/etc/gemini-cli/settings.json");
    }
}

// The in-use rules differ per tool. Each block adds or removes one condition and checks the
// result.
TEST(ToolPathsInUse, Rules) {
    TempDir home;
    ToolPaths paths;
    paths.claude_dir = home / ".claude";
    paths.codex_dir = home / ".codex";
    paths.gemini_dir = home / ".gemini";

    EXPECT_FALSE(paths.is_in_use(Tool::ClaudeCode));
    EXPECT_FALSE(paths.is_in_use(Tool::Codex));
    EXPECT_FALSE(paths.is_in_use(Tool::GeminiCli));

    // Claude Code: the folder alone is not enough; an empty projects folder neither.
    std::filesystem::create_directories(home / ".claude" / "projects");
    // projects must hold at least one entry, in the sense of has_entries, before Tool::ClaudeCode
    // counts.
    EXPECT_FALSE(paths.is_in_use(Tool::ClaudeCode));
    std::filesystem::create_directories(home / ".claude" / "projects" / "p1");
    EXPECT_TRUE(paths.is_in_use(Tool::ClaudeCode));

    // Codex: the executable with the folder counts; the executable alone does not.
    paths.codex_executable = home / "bin" / "codex";
    // The executable path need not exist on disk. What matters is that it is set and that the
    // .codex folder exists.
    EXPECT_FALSE(paths.is_in_use(Tool::Codex));
    std::filesystem::create_directories(home / ".codex");
    EXPECT_TRUE(paths.is_in_use(Tool::Codex));
    paths.codex_executable.reset();
    EXPECT_FALSE(paths.is_in_use(Tool::Codex));
    // With the executable unset, writing a session file under .codex makes Tool::Codex count as in
    // use again.
    write_file(home / ".codex" / "sessions" / "s.jsonl", "{}");
    EXPECT_TRUE(paths.is_in_use(Tool::Codex));

    // Gemini CLI: the executable alone counts; so does the folder alone.
    paths.gemini_executable = home / "bin" / "gemini";
    // A gemini executable path alone is enough, even though no file exists at it.
    EXPECT_TRUE(paths.is_in_use(Tool::GeminiCli));
    paths.gemini_executable.reset();
    std::filesystem::create_directories(home / ".gemini");
    EXPECT_TRUE(paths.is_in_use(Tool::GeminiCli));
}

}  // namespace
}  // namespace halvix::application::tool_config
