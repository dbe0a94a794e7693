// Claude Code's settings document, its desired entries and the managed-settings check.
#include <gtest/gtest.h>

#include "application/tool_config/backup.hpp"
#include "application/tool_config/claude.hpp"
#include "application/tool_config/tools.hpp"
#include "platform/paths.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

namespace fs = std::filesystem;
using claude::ClaudeSettings;
using common::json::Json;
using tool_config_test::mode_of;
using tool_config_test::read_file;
using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

// Parses text for a test. On a parse failure it records a non-fatal failure carrying the error and
// returns a default-constructed document, so the test keeps running and fails again on its own
// comparisons instead of dereferencing an empty result.
ClaudeSettings parsed(std::string_view text) {
    auto document = ClaudeSettings::parse(text);
    // The error is read only when parsing failed, since an expected that holds a value has no
    // error to read.
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error());
    return document ? std::move(*document) : ClaudeSettings();
}

// Empty or whitespace-only text parses as an empty object, so an absent settings file can start
// from "{}\n". A top level that is an array or a string is refused, and a truncated document
// yields a non-empty parser message. Any text after the value is refused, even a line comment, so
// only strict JSON is accepted.
TEST(ClaudeSettingsParse, Cases) {
    EXPECT_EQ(*parsed("").render(), "{}\n");
    EXPECT_EQ(*parsed(" \n\t ").render(), "{}\n");
    auto array = ClaudeSettings::parse("[1, 2]");
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error(), "settings.json のトップレベルがオブジェクトではありません");
    EXPECT_FALSE(ClaudeSettings::parse("\"text\"").has_value());
    auto broken = ClaudeSettings::parse("{\"env\": ");
    ASSERT_FALSE(broken.has_value());
    EXPECT_FALSE(broken.error().empty());
    EXPECT_FALSE(ClaudeSettings::parse("{} // comment").has_value());
    // A key given twice: the later member wins.
    EXPECT_EQ(parsed(R"({"a": 1, "a": 2})").root(), Json::parse(R"({"a": 2})"));
}

// get, set and remove work on members of the "env" object rather than on the root. set creates
// "env" when it is absent, and render writes two-space indentation with a final newline.
TEST(ClaudeSettingsKeys, GetSetRemove) {
    ClaudeSettings document;
    EXPECT_EQ(document.get("OTEL_A"), std::nullopt);
    ASSERT_TRUE(document.set("OTEL_A", "1").has_value());
    EXPECT_EQ(document.get("OTEL_A"), Json("1"));
    EXPECT_EQ(*document.render(), "{\n  \"env\": {\n    \"OTEL_A\": \"1\"\n  }\n}\n");
    // A second set overwrites both the value and its kind: the string "1" becomes the integer 2.
    ASSERT_TRUE(document.set("OTEL_A", 2).has_value());
    EXPECT_EQ(document.get("OTEL_A"), Json(2));
    // remove reports true only when the key was present.
    EXPECT_FALSE(document.remove("OTEL_B"));
    EXPECT_TRUE(document.remove("OTEL_A"));
    EXPECT_EQ(*document.render(), "{}\n");  // the emptied env goes too

    // When "env" exists but is not an object, set refuses with a fixed message and leaves the root
    // as parsed. get and remove simply find nothing.
    ClaudeSettings text_env = parsed(R"({"env": "FOO=1"})");
    auto refused = text_env.set("OTEL_A", "1");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "settings.json の env がオブジェクトではありません");
    EXPECT_EQ(text_env.root(), Json::parse(R"({"env": "FOO=1"})"));
    EXPECT_EQ(text_env.get("FOO"), std::nullopt);
    EXPECT_FALSE(text_env.remove("FOO"));

    // An "env" that is already empty survives a remove that found nothing; it is dropped only when
    // remove itself empties it.
    ClaudeSettings empty_env = parsed(R"({"env": {}})");
    EXPECT_FALSE(empty_env.remove("OTEL_A"));
    EXPECT_EQ(empty_env.root(), Json::parse(R"({"env": {}})"));
}

// Of the four endpoint keys, endpoints reports only the general one and the logs one, the general
// key first; the metrics and traces keys are left out.
TEST(ClaudeSettingsKeys, EndpointsAndConflicts) {
    ClaudeSettings document = parsed(R"({"env": {
        "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": "https://logs.example",
        "OTEL_EXPORTER_OTLP_ENDPOINT": "https://all.example",
        "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": "http://127.0.0.1:33419",
        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "https://traces.example"}})");
    const auto endpoints = document.endpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].first, "OTEL_EXPORTER_OTLP_ENDPOINT");
    EXPECT_EQ(endpoints[0].second, Json("https://all.example"));
    EXPECT_EQ(endpoints[1].first, "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT");

    document.clear_conflicts({{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://mine.example"}});
    EXPECT_EQ(document.root(), Json::parse(R"({"env": {
        "OTEL_EXPORTER_OTLP_ENDPOINT": "https://all.example",
        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "https://traces.example"}})"));

    // With nothing desired, the general endpoint goes although its value is a number, and the
    // traces endpoint on localhost:33419 goes. The metrics value 33419 stays because it is a
    // number, not an address.
    ClaudeSettings other = parsed(R"({"env": {
        "OTEL_EXPORTER_OTLP_ENDPOINT": 5,
        "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": 33419,
        "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT": "http://localhost:33419/v1/traces"}})");
    other.clear_conflicts({});
    EXPECT_EQ(other.root(), Json::parse(R"({"env": {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": 33419}})"));

    ClaudeSettings emptied = parsed(R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "x"}})");
    emptied.clear_conflicts({});
    // Unlike remove, clear_conflicts keeps an "env" it has emptied and writes it as an empty
    // object.
    EXPECT_EQ(*emptied.render(), "{\n  \"env\": {}\n}\n");  // env stays, empty

    // A non-object "env" is left untouched instead of producing an error.
    ClaudeSettings no_env = parsed(R"({"env": [1]})");
    no_env.clear_conflicts({});
    EXPECT_EQ(no_env.root(), Json::parse(R"({"env": [1]})"));
}

// Only keys of the form OTEL_ followed by an upper-case name, plus the telemetry switch, become
// entries. A bare "OTEL_", a lower-case suffix, a lower-case key and unrelated keys such as PATH
// are reported as ignored.
TEST(ClaudeDesiredEnv, KeysAndHeaders) {
    auto desired = claude::desired_env({{"OTEL_METRICS_EXPORTER", "otlp"},
                                        {"otel_logs_exporter", "otlp"},
                                        {"PATH", "/bin"},
                                        {"OTEL_", "x"},
                                        {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer policy"},
                                        {"OTEL_lower", "x"},
                                        {"CLAUDE_CODE_ENABLE_TELEMETRY", "1"}},
                                       "tok");
    ASSERT_TRUE(desired.has_value()) << desired.error();
    // Ignored keys come back in byte order, so upper-case names sort before lower-case ones.
    EXPECT_EQ(desired->ignored_keys, (std::vector<std::string>{"OTEL_", "OTEL_lower", "PATH", "otel_logs_exporter"}));
    // The policy's own headers value is discarded and replaced by "Authorization=Bearer " followed
    // by the token passed in, here "tok".
    EXPECT_EQ(desired->entries, (DesiredEntries{{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                                {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer tok"},
                                                {"OTEL_METRICS_EXPORTER", "otlp"}}));
    // Values are kept as strings; "1" does not turn into a number.
    EXPECT_TRUE(desired->entries.at("CLAUDE_CODE_ENABLE_TELEMETRY").is_string());
}

// An endpoint value must be an https URL without user information, or plain http to a loopback
// address. Any other value refuses the whole call with a message that names the offending key.
TEST(ClaudeDesiredEnv, EndpointsMustBeAllowed) {
    auto refused = claude::desired_env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://10.0.0.5:4318"}}, "tok");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "方針の送信先（OTEL_EXPORTER_OTLP_ENDPOINT）が https の URL ではないため、書き込みませんでした");
    auto metrics = claude::desired_env({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://u:p@x.example"}}, "tok");
    ASSERT_FALSE(metrics.has_value());
    EXPECT_NE(metrics.error().find("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"), std::string::npos);
    auto loopback = claude::desired_env({{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:4318"}}, "tok");
    ASSERT_TRUE(loopback.has_value());
    EXPECT_EQ(loopback->entries.at("OTEL_EXPORTER_OTLP_ENDPOINT"), Json("http://127.0.0.1:4318"));
    // An ignored key is never checked.
    EXPECT_TRUE(claude::desired_env({{"MY_ENDPOINT", "ftp://x"}}, "tok").has_value());
}

TEST(ClaudeManagedSettings, HasEnv) {
    TempDir dir;
    const fs::path file = dir / "managed-settings.json";
    // A missing file counts as having no env.
    EXPECT_FALSE(claude::managed_settings_has_env(file));  // missing
    // Each text is paired with whether it should block. Only an object root whose "env" is a
    // non-empty object blocks. An env that is null, text, an array or empty gives false, and so do
    // a leading comment, an array root and a file holding a 0xff byte that is not valid UTF-8.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"env": {"A": "1"}})", true},
        {R"({"env": {}})", false},
        {R"({"env": null})", false},
        {R"({"env": "A=1"})", false},
        {R"({"env": ["A"]})", false},
        {R"({"permissions": {}})", false},
        {"// managed\n{\"env\": {\"A\": \"1\"}}", false},
        {R"([{"env": {"A": "1"}}])", false},
        {"{\"env\": {\"A\": \"\xff\"}}", false},
    };
    for (const auto& [text, blocked] : cases) {
        SCOPED_TRACE(text);
        write_file(file, text);
        EXPECT_EQ(claude::managed_settings_has_env(file), blocked);
    }
    // A directory at the path also reads as no env rather than as an error.
    fs::remove(file);
    fs::create_directories(file);
    EXPECT_FALSE(claude::managed_settings_has_env(file));
}

// A whole write of Claude Code's settings on a temporary home: detect, compute
// the entries, edit the user's file and write it back with a backup.
TEST(ClaudeEndToEnd, WritesTheUsersSettings) {
    // HOME and the system root are redirected so that ToolPaths::detect finds only the files made
    // below. TZ is fixed to UTC so the backup name built from the fake clock does not depend on
    // the host's zone.
    TempDir home;
    TempDir root;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv path_env("PATH", (home / "bin").string());
    ScopedEnv tz("TZ", std::string("UTC"));
    platform::paths::ScopedSystemRoot system_root(root.path());

    // The existing env holds an unrelated EDITOR plus logs and metrics endpoints on loopback hosts
    // at port 33419; the write is expected to remove both endpoints.
    const std::string original = R"json({
    "permissions": {"deny": ["Read(./.env)"], "allow": []},
    "env": {"EDITOR": "vim", "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": "http://localhost:33419",
            "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": "http://127.0.0.1:33419/v1/metrics"},
    "model": "opus"
})json";
    write_file(home / ".claude" / "settings.json", original, 0644);
    // A managed file whose env is empty does not block writing.
    write_file(root / "Library/Application Support/ClaudeCode/managed-settings.json", R"({"env": {}})");

    auto paths = ToolPaths::detect();
    ASSERT_TRUE(paths.has_value());
    EXPECT_FALSE(claude::managed_settings_has_env(paths->claude_managed_settings));

    // "Other" is ignored, and the token becomes the headers entry.
    auto desired = claude::desired_env({{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                        {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"},
                                        {"OTEL_RESOURCE_ATTRIBUTES", "device.id=d1,app.version=2.0.0"},
                                        {"Other", "x"}},
                                       "secret-token");
    ASSERT_TRUE(desired.has_value());
    const fs::path file = paths->settings_file(Tool::ClaudeCode);
    auto document = ClaudeSettings::parse(read_file(file));
    ASSERT_TRUE(document.has_value());
    // Conflicts are cleared before the desired entries are set, so the stale endpoints are gone
    // first and each desired key then receives its new value.
    document->clear_conflicts(desired->entries);
    for (const auto& [key, value] : desired->entries) ASSERT_TRUE(document->set(key, value).has_value());
    auto text = document->render();
    ASSERT_TRUE(text.has_value());

    common::time::FakeClock clock(common::time::from_unix_seconds(1767323045));
    // write_with_backup yields an error, or an optional path to the backup it made. The backup
    // name carries the clock's time as year, month, day, hour, minute and second, and the backup
    // holds the original bytes unchanged.
    auto written = backup::write_with_backup(file, *text, clock);
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(**written, home / ".claude" / "settings.json.bak.20260102-030405");
    EXPECT_EQ(read_file(**written), original);

    // The file is re-rendered rather than patched: keys are sorted at every level, and arrays with
    // items get one item per line. The user's layout is not kept, though every member other than
    // the cleared endpoints survives.
    EXPECT_EQ(read_file(file), R"json({
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "1",
    "EDITOR": "vim",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer secret-token",
    "OTEL_RESOURCE_ATTRIBUTES": "device.id=d1,app.version=2.0.0"
  },
  "model": "opus",
  "permissions": {
    "allow": [],
    "deny": [
      "Read(./.env)"
    ]
  }
}
)json");
    // The written file has mode 0600 although the original was 0644.
    EXPECT_EQ(mode_of(file), 0600u);

    // Managed settings with an env entry block the tool.
    write_file(paths->claude_managed_settings, R"({"env": {"OTEL_METRICS_EXPORTER": "none"}})");
    EXPECT_TRUE(claude::managed_settings_has_env(paths->claude_managed_settings));
}

// With no existing file, parsing empty text gives an empty document. write_with_backup then
// creates the .claude directory, makes no backup and so returns an empty optional, and it succeeds
// without a clock argument.
TEST(ClaudeEndToEnd, MissingFileStartsEmpty) {
    TempDir home;
    auto document = ClaudeSettings::parse("");
    ASSERT_TRUE(document.has_value());
    ASSERT_TRUE(document->set("OTEL_LOGS_EXPORTER", "otlp").has_value());
    ASSERT_TRUE(document->set("OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer t").has_value());
    const fs::path file = home / ".claude" / "settings.json";
    auto written = backup::write_with_backup(file, *document->render());
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, std::nullopt);
    EXPECT_EQ(read_file(file),
              "{\n  \"env\": {\n    \"OTEL_EXPORTER_OTLP_HEADERS\": \"Authorization=Bearer t\",\n"
              "    \"OTEL_LOGS_EXPORTER\": \"otlp\"\n  }\n}\n");
}

TEST(ClaudeRender, Values) {
    ClaudeSettings document = parsed(R"({"b": [1, -2, 2.5, 1e3, true, null, {}, []], "a": "é\u0001\"\\/"})");
    EXPECT_EQ(*document.render(), "{\n  \"a\": \"é\\u0001\\\"\\\\/\",\n  \"b\": [\n    1,\n    -2,\n    2.5,\n"
                                  "    1000.0,\n    true,\n    null,\n    {},\n    []\n  ]\n}\n");
}

}  // namespace
}  // namespace halvix::application::tool_config
