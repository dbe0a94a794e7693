// Gemini CLI's settings document, its desired entries, the system-settings check
// and the version probe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "application/tool_config/backup.hpp"
#include "application/tool_config/gemini.hpp"
#include "application/tool_config/tools.hpp"
#include "platform/paths.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using gemini::GeminiSettings;
using tool_config_test::mode_of;
using tool_config_test::read_file;
using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

GeminiSettings parsed(std::string_view text) {
    auto document = GeminiSettings::parse(text);
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
    return document ? std::move(*document) : GeminiSettings();
}

TEST(GeminiSettingsDoc, ParseIsPlainJson) {
    EXPECT_EQ(*parsed("  ").render(), "{}\n");
    auto top = GeminiSettings::parse("[]");
    ASSERT_FALSE(top.has_value());
    EXPECT_EQ(top.error(), "settings.json のトップレベルがオブジェクトではありません");
    EXPECT_FALSE(GeminiSettings::parse("{\n  // comment\n  \"a\": 1\n}").has_value());
}

TEST(GeminiSettingsDoc, DottedKeys) {
    GeminiSettings document = parsed(R"({"general": {"vimMode": true}})");
    EXPECT_EQ(document.get("general.vimMode"), Json(true));
    EXPECT_EQ(document.get("general"), Json::parse(R"({"vimMode": true})"));
    EXPECT_EQ(document.get("general.vimMode.x"), std::nullopt);
    EXPECT_EQ(document.get("telemetry.target"), std::nullopt);

    ASSERT_TRUE(document.set("telemetry.otlpEndpoint", "https://otel.example").has_value());
    EXPECT_EQ(document.get("telemetry.otlpEndpoint"), Json("https://otel.example"));
    ASSERT_TRUE(document.set("telemetry.otlpHeaders", Json{{"Authorization", "Bearer t"}}).has_value());
    ASSERT_TRUE(document.set("telemetry.otlpHeaders", Json{{"X", "y"}}).has_value());  // replaced whole
    EXPECT_EQ(document.get("telemetry.otlpHeaders"), Json::parse(R"({"X": "y"})"));
    ASSERT_TRUE(document.set("a.b.c", nullptr).has_value());
    EXPECT_EQ(document.get("a.b.c"), Json(nullptr));

    GeminiSettings blocked = parsed(R"({"telemetry": true})");
    auto refused = blocked.set("telemetry.otlpEndpoint", "https://x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "telemetry.otlpEndpoint の途中にオブジェクトではない値があります");
    EXPECT_EQ(blocked.root(), Json::parse(R"({"telemetry": true})"));
    GeminiSettings deep = parsed(R"({"a": {"b": 1}})");
    EXPECT_FALSE(deep.set("a.b.c.d", 1).has_value());
    EXPECT_EQ(deep.root(), Json::parse(R"({"a": {"b": 1}})"));
}

TEST(GeminiSettingsDoc, RemoveClearsEmptiedParents) {
    GeminiSettings document = parsed(R"({"telemetry": {"outfile": "/tmp/t.log"}, "ui": {"theme": "dark"}})");
    EXPECT_TRUE(document.remove("telemetry.outfile"));
    EXPECT_EQ(document.root(), Json::parse(R"({"ui": {"theme": "dark"}})"));
    EXPECT_FALSE(document.remove("telemetry.outfile"));
    EXPECT_FALSE(document.remove("ui.theme.x"));

    GeminiSettings nested = parsed(R"({"a": {"x": 1, "b": {"c": {"d": 1}}}})");
    EXPECT_TRUE(nested.remove("a.b.c.d"));
    EXPECT_EQ(nested.root(), Json::parse(R"({"a": {"x": 1}})"));
    EXPECT_TRUE(nested.remove("a.x"));
    EXPECT_EQ(*nested.render(), "{}\n");
}

TEST(GeminiSettingsDoc, EndpointsAndConflicts) {
    GeminiSettings document = parsed(
        R"({"telemetry": {"outfile": "/tmp/t.log", "target": "local", "otlpEndpoint": "https://o.example"}})");
    auto endpoints = document.endpoints();
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[0].first, "telemetry.otlpEndpoint");
    EXPECT_EQ(endpoints[1].first, "telemetry.target");
    EXPECT_EQ(endpoints[2].first, "telemetry.outfile");

    GeminiSettings keep = document;
    keep.clear_conflicts({{"telemetry.otlpEndpoint", "https://x"}, {"telemetry.outfile", "/x"}});
    EXPECT_EQ(keep.root(), document.root());
    keep.clear_conflicts({{"telemetry.enabled", true}});
    EXPECT_EQ(keep.root(), document.root());
    keep.clear_conflicts({{"telemetry.otlpEndpoint", "https://x"}});
    EXPECT_EQ(keep.get("telemetry.outfile"), std::nullopt);
    EXPECT_EQ(keep.get("telemetry.target"), Json("local"));

    GeminiSettings only_outfile = parsed(R"({"telemetry": {"outfile": "/tmp/t.log"}, "x": 1})");
    only_outfile.clear_conflicts({{"telemetry.otlpEndpoint", "https://x"}});
    EXPECT_EQ(only_outfile.root(), Json::parse(R"({"x": 1})"));
}

TEST(GeminiDesiredValues, KeysAndHeaders) {
    auto desired = gemini::desired_values({{"telemetry.enabled", true},
                                           {"telemetry.outfile", "/tmp/x"},
                                           {"general.vimMode", true},
                                           {"telemetry.logPrompts", nullptr},
                                           {"telemetry.otlpHeaders", "policy"}},
                                          "tok");
    ASSERT_TRUE(desired.has_value()) << desired.error();
    EXPECT_EQ(desired->ignored_keys, (std::vector<std::string>{"general.vimMode", "telemetry.outfile"}));
    EXPECT_EQ(desired->entries, (DesiredEntries{{"telemetry.enabled", true},
                                                {"telemetry.logPrompts", nullptr},
                                                {"telemetry.otlpHeaders", Json{{"Authorization", "Bearer tok"}}}}));

    for (const Json& bad : {Json("http://10.0.0.5:4318"), Json(5), Json(nullptr), Json("https://x/?q")}) {
        SCOPED_TRACE(bad.dump());
        auto refused = gemini::desired_values({{"telemetry.otlpEndpoint", bad}}, "tok");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  "方針の送信先（telemetry.otlpEndpoint）が https の URL ではないため、書き込みませんでした");
    }
    auto loopback = gemini::desired_values({{"telemetry.otlpEndpoint", "http://[::1]:4318"}}, "tok");
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(loopback->entries.size(), 2u);
}

TEST(GeminiSystemSettings, CommentStripper) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"a\": 1} // note\n", "{\"a\": 1} \n"},
        {"{\"a\": 1} // no newline", "{\"a\": 1} "},
        {"{/* x */\"a\": 1}", "{\"a\": 1}"},
        {"{/*/ still a comment */\"a\": 1}", "{\"a\": 1}"},
        {"{\"a\": 1} /* open", "{\"a\": 1} "},
        {"{\"url\": \"http://x//y\", \"b\": \"/*\"}", "{\"url\": \"http://x//y\", \"b\": \"/*\"}"},
        {"{\"q\": \"say \\\"//hi\\\"\" // c\n}", "{\"q\": \"say \\\"//hi\\\"\" \n}"},
        {"a / b /\"//\"", "a / b /\"//\""},
        {"\"unterminated // text", "\"unterminated // text"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(gemini::strip_comments(input), expected);
    }
}

TEST(GeminiSystemSettings, TelemetryTable) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    EXPECT_FALSE(gemini::system_settings_has_telemetry(file));
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"telemetry": {"enabled": false}})", true},
        {R"({"telemetry": {}})", false},
        {R"({"telemetry": null})", false},
        {R"({"telemetry": false})", true},
        {R"({"telemetry": []})", true},
        {R"({"telemetry": "x"})", true},
        {R"({"general": {}})", false},
        {R"([{"telemetry": {"enabled": true}}])", false},
        {"{\n  // \"telemetry\": {\"enabled\": true}\n  \"general\": {}\n}", false},
        {"{ /* \"telemetry\": {\"enabled\": true}, */ \"general\": {} }", false},
        {"{\n  \"url\": \"https://x//y\", // trailing\n  \"telemetry\": {\"enabled\": true}\n}", true},
        {"{\"telemetry\": {\"enabled\": true},}", false},
        {"{\"telemetry\": {\"target\": \"\xff\"}}", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        write_file(file, text);
        EXPECT_EQ(gemini::system_settings_has_telemetry(file), expected);
    }
}

TEST(GeminiVersion, OutputTable) {
    const std::vector<std::pair<std::string, std::optional<GeminiVersion>>> cases = {
        {"0.64.2\n", GeminiVersion{0, 64, 2}},
        {"v0.64.2", GeminiVersion{0, 64, 2}},
        {"vv1.2.3", GeminiVersion{1, 2, 3}},
        {"gemini 0.64.9-preview.1\n", GeminiVersion{0, 64, 9}},
        {"0.65.0-nightly.20250101", GeminiVersion{0, 65, 0}},
        {"1.0.0+build.5", GeminiVersion{1, 0, 0}},
        {"gemini\u00a00.70.1", GeminiVersion{0, 70, 1}},
        {"\u3000 2.0.0", GeminiVersion{2, 0, 0}},
        {"0.65", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"V1.2.3", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1..3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"", std::nullopt},
        {"version 1.2 then 3.4.5", GeminiVersion{3, 4, 5}},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(gemini::parse_version_output(output), expected);
    }
}

TEST(GeminiVersion, FormatAndOutdatedRule) {
    EXPECT_EQ(gemini::format_version({0, 65, 0}), "0.65.0");
    EXPECT_TRUE(gemini::is_outdated(GeminiVersion{0, 64, 9}));
    EXPECT_TRUE(gemini::is_outdated(GeminiVersion{0, 0, 1}));
    EXPECT_FALSE(gemini::is_outdated(GeminiVersion{0, 65, 0}));
    EXPECT_FALSE(gemini::is_outdated(GeminiVersion{1, 0, 0}));
    EXPECT_FALSE(gemini::is_outdated(GeminiVersion{1, 3, 0}));
    EXPECT_FALSE(gemini::is_outdated(std::nullopt));
    EXPECT_EQ(gemini::outdated_detail({0, 64, 9}),
              "Gemini CLI 0.64.9 は記録の設定を読めません。0.65.0 以上に更新してください");
}

// Writes an executable script; each run appends a line to `runs`.
void write_script(const fs::path& path, const fs::path& runs, const std::string& body) {
    write_file(path, "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + body, 0755);
}

std::size_t count_runs(const fs::path& runs) {
    std::ifstream in(runs);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

void touch_later(const fs::path& path) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    timespec times[2] = {info.st_atim, info.st_mtim};
    times[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(GeminiVersionProbe, RunsCachesAndProbesAgainAfterAChange) {
    TempDir dir;
    const fs::path runs = dir / "runs";
    const fs::path gemini = dir / "bin" / "gemini";
    // The child's PATH starts with the executable's own folder.
    write_file(dir / "bin" / "gemini-helper", "#!/bin/sh\necho 'gemini 0.66.1'\n", 0755);
    write_script(gemini, runs, "echo noise >&2\ngemini-helper\n");

    EXPECT_EQ(gemini::cached_version(gemini), (GeminiVersion{0, 66, 1}));
    EXPECT_EQ(count_runs(runs), 1u);
    EXPECT_EQ(gemini::cached_version(gemini), (GeminiVersion{0, 66, 1}));
    EXPECT_EQ(count_runs(runs), 1u);  // cached

    write_script(gemini, runs, "echo v0.64.0\n");
    touch_later(gemini);
    EXPECT_EQ(gemini::cached_version(gemini), (GeminiVersion{0, 64, 0}));
    EXPECT_EQ(count_runs(runs), 2u);

    // Another path to the same file has an entry of its own.
    fs::create_symlink(gemini, dir / "link");
    EXPECT_EQ(gemini::cached_version(dir / "link"), (GeminiVersion{0, 64, 0}));
    EXPECT_EQ(count_runs(runs), 3u);
}

TEST(GeminiVersionProbe, FailuresGiveNoneAndAreNotCached) {
    TempDir dir;
    const fs::path runs = dir / "runs";
    EXPECT_EQ(gemini::cached_version(dir / "missing"), std::nullopt);

    const fs::path failing = dir / "failing";
    write_script(failing, runs, "echo 1.2.3\nexit 1\n");
    EXPECT_EQ(gemini::cached_version(failing), std::nullopt);
    EXPECT_EQ(gemini::cached_version(failing), std::nullopt);
    EXPECT_EQ(count_runs(runs), 2u);

    const fs::path garbage = dir / "garbage";
    write_script(garbage, runs, "printf '1.2.3 \\377\\n'\n");
    EXPECT_EQ(gemini::cached_version(garbage), std::nullopt);

    const fs::path not_executable = dir / "plain";
    write_file(not_executable, "1.2.3\n", 0644);
    EXPECT_EQ(gemini::cached_version(not_executable), std::nullopt);
}

bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(GeminiVersionProbe, AHangingProbeIsCutAtTheDeadline) {
    TempDir dir;
    const fs::path runs = dir / "runs";
    const fs::path slow = dir / "slow";
    write_script(slow, runs, "sleep 30\necho 1.0.0\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(gemini::cached_version(slow, std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(gemini::cached_version(slow, std::chrono::milliseconds(300)), std::nullopt);
    EXPECT_EQ(count_runs(runs), 2u);  // probed again
}

TEST(GeminiVersionProbe, AGrandchildHoldingTheOutputDoesNotHangIt) {
    TempDir dir;
    const fs::path runs = dir / "runs";
    const fs::path wrapper = dir / "wrapper";
    const fs::path pid_file = dir / "grandchild.pid";
    // The wrapper prints a version and exits at once, leaving a child that keeps
    // the output pipe open.
    write_script(wrapper, runs, "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho 0.70.0\nexit 0\n");
    // The probe ends with the wrapper, well before its deadline, and reads the version.
    auto version = gemini::cached_version(wrapper, std::chrono::seconds(20));
    EXPECT_EQ(version, (GeminiVersion{0, 70, 0}));
    const pid_t grandchild = static_cast<pid_t>(std::stol(read_file(pid_file)));
    EXPECT_TRUE(process_gone(grandchild));
}

TEST(GeminiToolPaths, WithVersion) {
    TempDir dir;
    ToolPaths paths;
    EXPECT_EQ(paths.with_gemini_version().gemini_version, std::nullopt);
    write_script(dir / "gemini", dir / "runs", "echo 0.65.0\n");
    paths.gemini_executable = dir / "gemini";
    const ToolPaths probed = paths.with_gemini_version();
    EXPECT_EQ(probed.gemini_version, (GeminiVersion{0, 65, 0}));
    EXPECT_EQ(probed.gemini_executable, paths.gemini_executable);
}

// A whole write of Gemini CLI's settings on a temporary home.
TEST(GeminiEndToEnd, WritesTheUsersSettings) {
    TempDir home;
    TempDir root;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv path_env("PATH", (home / "bin").string());
    ScopedEnv system_env("GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::string());
    platform::paths::ScopedSystemRoot system_root(root.path());

    const std::string original =
        "{\"theme\": \"Dracula\", \"telemetry\": {\"outfile\": \"/tmp/gemini.log\", \"target\": \"local\"},"
        " \"mcpServers\": {\"halvix\": {\"httpUrl\": \"http://127.0.0.1:33420/mcp\"}}}";
    write_file(home / ".gemini" / "settings.json", original, 0640);
    write_file(root / "Library/Application Support/GeminiCli/settings.json",
               "{\n  // \"telemetry\": {\"enabled\": false}\n  \"general\": {}\n}\n");
    write_script(home / "bin" / "gemini", home / "runs", "echo 0.67.0\n");

    auto detected = ToolPaths::detect();
    ASSERT_TRUE(detected.has_value());
    const ToolPaths paths = detected->with_gemini_version();
    EXPECT_EQ(paths.gemini_version, (GeminiVersion{0, 67, 0}));
    EXPECT_FALSE(gemini::is_outdated(paths.gemini_version));
    EXPECT_FALSE(gemini::system_settings_has_telemetry(paths.gemini_system_settings));

    auto desired = gemini::desired_values({{"telemetry.enabled", true},
                                           {"telemetry.target", "gcp"},
                                           {"telemetry.otlpEndpoint", "https://otel.example.com"},
                                           {"telemetry.otlpProtocol", "http"},
                                           {"telemetry.logPrompts", false},
                                           {"telemetry.outfile", "/tmp/x"}},
                                          "secret-token");
    ASSERT_TRUE(desired.has_value());
    EXPECT_EQ(desired->ignored_keys, std::vector<std::string>{"telemetry.outfile"});

    const fs::path file = paths.settings_file(Tool::GeminiCli);
    auto document = GeminiSettings::parse(read_file(file));
    ASSERT_TRUE(document.has_value());
    document->clear_conflicts(desired->entries);
    for (const auto& [key, value] : desired->entries) ASSERT_TRUE(document->set(key, value).has_value());
    auto written = backup::write_with_backup(file, *document->render());
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(read_file(**written), original);
    EXPECT_EQ(read_file(file), R"({
  "mcpServers": {
    "halvix": {
      "httpUrl": "http://127.0.0.1:33420/mcp"
    }
  },
  "telemetry": {
    "enabled": true,
    "logPrompts": false,
    "otlpEndpoint": "https://otel.example.com",
    "otlpHeaders": {
      "Authorization": "Bearer secret-token"
    },
    "otlpProtocol": "http",
    "target": "gcp"
  },
  "theme": "Dracula"
}
)");
    EXPECT_EQ(mode_of(file), 0600u);

    // System settings that configure telemetry block the tool.
    write_file(paths.gemini_system_settings, "{\"telemetry\": {\"enabled\": false}}");
    EXPECT_TRUE(gemini::system_settings_has_telemetry(paths.gemini_system_settings));
}

}  // namespace
}  // namespace halvix::application::tool_config
