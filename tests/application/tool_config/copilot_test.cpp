// GitHub Copilot's managed settings: the expected settings, observation, the
// administrator's install command and its outcomes, and detection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/plist_support.hpp"
#include "application/tool_config/test_support.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace {

namespace copilot = halvix::application::tool_config::copilot;
namespace fs = std::filesystem;
namespace paths = halvix::platform::paths;
using halvix::application::tool_config::CopilotPolicy;
using halvix::platform::admin_prompt::Outcome;
using halvix::tool_config_test::PlistFormat;
using halvix::tool_config_test::read_file;
using halvix::tool_config_test::run_unprivileged;
using halvix::tool_config_test::ScopedEnv;
using halvix::tool_config_test::TempDir;
using halvix::tool_config_test::write_file;
using halvix::tool_config_test::write_plist;

// A path directly inside /Applications, which check_stable_executable accepts; the same text
// appears as headersProvider.path in kExpectedFile.
constexpr const char* kApp = "/Applications/Halvix.app/Contents/MacOS/halvix";
constexpr const char* kEndpoint = "https://otel.example.com/v1";

// Builds the policy every test starts from: an https endpoint, prompts captured, tool arguments
// not, and no overwriting of an unrecognised endpoint. kExpectedFile is exactly what
// expected_settings makes of these values together with kApp.
CopilotPolicy policy(std::string endpoint = kEndpoint, bool overwrite = false) {
    CopilotPolicy p;
    p.endpoint = std::move(endpoint);
    p.protocol = "grpc";  // never used for Copilot's settings
    p.capture.prompts = true;
    p.capture.tool_arguments = false;
    // Read by install_managed_settings when the existing file names another endpoint;
    // ForeignEndpoints covers both values.
    p.overwrite_foreign_endpoint = overwrite;
    return p;
}

// The exact file text for policy() and kApp. Keys are sorted at every level, indentation is two
// spaces, and there is one final newline. The protocol is "http/protobuf" even though the policy
// says "grpc". identity, responses and toolOutput are false in both capture cases tested here.
const std::string kExpectedFile = R"({
  "telemetry": {
    "capture": {
      "identity": false,
      "prompts": true,
      "responses": false,
      "toolArguments": false,
      "toolOutput": false
    },
    "enabled": true,
    "endpoint": "https://otel.example.com/v1",
    "headersProvider": {
      "args": [
        "--copilot-otlp-headers"
      ],
      "path": "/Applications/Halvix.app/Contents/MacOS/halvix",
      "refreshIntervalMs": 3600000
    },
    "protocol": "http/protobuf"
  }
}
)";

// Records the command and prompt; answers as told.
class FakeRunner final : public halvix::platform::admin_prompt::Runner {
public:
    // Records the command and prompt before checking start_error, so a failed start still leaves
    // one entry in each list. The method is const to match the override, which is why the lists
    // are mutable.
    [[nodiscard]] std::expected<Outcome, std::string> run(std::string_view shell_command,
                                                          std::string_view prompt) const override {
        commands.emplace_back(shell_command);
        prompts.emplace_back(prompt);
        if (start_error) return std::unexpected(*start_error);
        return outcome;
    }
    // Status 0 with empty output, which install_managed_settings reports as Installed.
    // RunnerOutcomes shows that the third field is the error text, and that the second is ignored
    // in its cases.
    Outcome outcome{0, "", ""};
    // When set, run returns it as an error without an Outcome, as if the password prompt could not
    // start.
    std::optional<std::string> start_error;
    mutable std::vector<std::string> commands;
    mutable std::vector<std::string> prompts;
};

// The Base64 payload inside a command built by copilot::install_command, decoded.
std::string decoded_payload(const std::string& command) {
    // The payload sits between this marker and the next single quote. The Base64 alphabet has no
    // quote, so the first quote found ends it.
    const std::string marker = "/bin/echo '";
    auto start = command.find(marker);
    // Returns marker strings rather than failing, so the caller's comparison shows what went
    // wrong.
    if (start == std::string::npos) return "<no payload>";
    start += marker.size();
    auto end = command.find('\'', start);
    auto decoded = halvix::common::encoding::base64_decode(command.substr(start, end - start));
    return decoded ? *decoded : "<bad base64>";
}

// `sh -n`: the command parses as a shell program.
bool shell_parses(const std::string& command) {
    // With -n, sh reads and checks the program but runs none of it, so a command meant for root
    // can be checked safely. The run is limited to ten seconds.
    halvix::platform::process::SpawnOptions options;
    options.executable = "/bin/sh";
    options.args = {"-n", "-c", command};
    auto result = halvix::platform::process::run(options, std::chrono::seconds(10));
    // False when the run itself returned an error or sh reported a syntax error through a nonzero
    // status.
    return result && result->exit_code == 0;
}

// The "\n" is appended because dump_pretty ends without a newline while the expected file ends
// with one.
TEST(CopilotExpectedSettings, TextByteForByte) {
    auto settings = copilot::expected_settings(policy(), kApp);
    ASSERT_TRUE(settings.has_value()) << settings.error();
    EXPECT_EQ(halvix::common::json::dump_pretty(*settings) + "\n", kExpectedFile);
    // The integer stays an integer.
    EXPECT_TRUE((*settings)["telemetry"]["headersProvider"]["refreshIntervalMs"].is_number_integer());
}

// Only prompts and toolArguments follow the policy; the other three capture flags stay false.
TEST(CopilotExpectedSettings, CaptureFollowsThePolicy) {
    auto p = policy();
    p.capture.prompts = false;
    p.capture.tool_arguments = true;
    auto settings = copilot::expected_settings(p, kApp);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(halvix::common::json::dump_compact((*settings)["telemetry"]["capture"]),
              R"({"identity":false,"prompts":false,"responses":false,"toolArguments":true,"toolOutput":false})");
}

// Every rejected form gives the same message: plain http to a remote host, another scheme, a URL
// carrying a user and password, and text that is not a URL.
TEST(CopilotExpectedSettings, Errors) {
    for (const char* endpoint : {"http://otel.example.com", "ftp://x", "https://u:p@otel.example.com", "nonsense"}) {
        auto settings = copilot::expected_settings(policy(endpoint), kApp);
        ASSERT_FALSE(settings.has_value()) << endpoint;
        EXPECT_EQ(settings.error(),
                  "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした");
    }
    // Plain http is accepted for the loopback address 127.0.0.1.
    EXPECT_TRUE(copilot::expected_settings(policy("http://127.0.0.1:4318"), kApp).has_value());
    // The byte 0xff cannot occur in UTF-8, so this path cannot become the headersProvider path
    // string.
    auto bad_path = copilot::expected_settings(policy(), fs::path("/Applications/\xff.app/x"));
    ASSERT_FALSE(bad_path.has_value());
    EXPECT_EQ(bad_path.error(), "Halvix の実行ファイルの場所を文字列にできません");
}

// Accepted are the bundle itself and paths under /Applications, including subfolders. Rejected are
// any ".." component, an AppTranslocation component anywhere, a mere prefix match such as
// /ApplicationsX, a different case, a relative path and a per-user Applications folder.
TEST(CopilotStableExecutable, Table) {
    const std::vector<std::pair<std::string, bool>> cases{
        {kApp, true},
        {"/Applications/Halvix.app", true},
        {"/Applications/Tools/Halvix.app/Contents/MacOS/halvix", true},
        {"/Applications/../tmp/Halvix.app/Contents/MacOS/halvix", false},
        {"/Applications/Halvix.app/Contents/../../../tmp/halvix", false},
        {"/private/var/folders/x/AppTranslocation/1234/d/Halvix.app/Contents/MacOS/halvix", false},
        {"/Applications/AppTranslocation/Halvix.app/Contents/MacOS/halvix", false},
        {"/Users/a/Downloads/Halvix.app/Contents/MacOS/halvix", false},
        {"/ApplicationsX/Halvix.app/Contents/MacOS/halvix", false},
        {"/applications/Halvix.app/Contents/MacOS/halvix", false},
        {"Applications/Halvix.app/Contents/MacOS/halvix", false},
        {"/Users/a/Applications/Halvix.app/Contents/MacOS/halvix", false},
    };
    for (const auto& [path, ok] : cases) {
        auto result = copilot::check_stable_executable(path);
        EXPECT_EQ(result.has_value(), ok) << path;
        if (!result) {
            // Every rejection carries the same message.
            EXPECT_EQ(result.error(), copilot::kNotStableLocation);
        }
    }
}

// applescript_string wraps its input in double quotes and escapes backslash and double quote.
// shell_quote wraps in single quotes, writes an embedded quote as '\'' and leaves $ and double
// quotes as they are.
TEST(CopilotQuoting, AppleScriptAndShell) {
    EXPECT_EQ(copilot::applescript_string(R"(a\b"c)"), R"("a\\b\"c")");
    EXPECT_EQ(copilot::applescript_string(""), R"("")");
    EXPECT_EQ(copilot::shell_quote("it's"), R"('it'\''s')");
    EXPECT_EQ(copilot::shell_quote("$(x) \"y\""), R"('$(x) "y"')");
}

// The chain creates the folder and sets it to root:wheel, mode 755. It then makes a hidden
// temporary file beside the target and decodes the echoed Base64 of the given text into it. That
// file is set to root:wheel, mode 644, and moved over the target. The && links stop at the first
// failure, and a failure after mktemp removes the temporary file and exits 1.
TEST(CopilotInstallCommand, GoldenBytesAndSyntax) {
    auto command = copilot::install_command("/Library/Application Support/GitHubCopilot/managed-settings.json", "{}\n");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(*command,
              "/bin/mkdir -p '/Library/Application Support/GitHubCopilot' && /usr/sbin/chown root:wheel "
              "'/Library/Application Support/GitHubCopilot' && /bin/chmod 755 '/Library/Application "
              "Support/GitHubCopilot' && T=$(/usr/bin/mktemp '/Library/Application "
              "Support/GitHubCopilot/.managed-settings.json.XXXXXX') && { /bin/echo 'e30K' | /usr/bin/base64 -D > "
              "\"$T\" && /usr/sbin/chown root:wheel \"$T\" && /bin/chmod 644 \"$T\" && /bin/mv -f \"$T\" "
              "'/Library/Application Support/GitHubCopilot/managed-settings.json' || { /bin/rm -f \"$T\"; exit 1; }; }");
    // Checked with sh -n, so nothing in the command runs.
    EXPECT_TRUE(shell_parses(*command));

    // A quote in the folder name must survive inside each single-quoted argument.
    auto quoted = copilot::install_command("/tmp/it's here/managed-settings.json", "{}\n");
    ASSERT_TRUE(quoted.has_value());
    EXPECT_NE(quoted->find(R"(/bin/mkdir -p '/tmp/it'\''s here' && )"), std::string::npos);
    EXPECT_TRUE(shell_parses(*quoted));

    // A byte that is not valid UTF-8 makes the path unusable as text.
    auto not_text = copilot::install_command(fs::path("/tmp/\xfe/managed-settings.json"), "{}\n");
    ASSERT_FALSE(not_text.has_value());
    EXPECT_EQ(not_text.error(), "設定ファイルの場所を文字列にできません");
    // A bare file name has no folder to create, so it is refused.
    auto no_folder = copilot::install_command(fs::path("managed-settings.json"), "{}\n");
    ASSERT_FALSE(no_folder.has_value());
    EXPECT_EQ(no_folder.error(), "設定ファイルの場所が不正です");
}

// A system root of its own and an executable inside /Applications.
class CopilotManaged : public ::testing::Test {
protected:
    // The members are initialised in declaration order: root needs dir, and system_root needs
    // root.
    TempDir dir;
    fs::path root = dir / "root";
    // For the fixture's lifetime, system locations resolve beneath root, as
    // CommandCarriesTheSystemPaths shows.
    paths::ScopedSystemRoot system_root{root};
    // Makes the running executable appear at the stable /Applications path, so
    // install_managed_settings gets past its location check.
    paths::ScopedExecutablePath executable{fs::path(kApp)};
    FakeRunner runner;

    fs::path settings_file() const { return root / "Library/Application Support/GitHubCopilot/managed-settings.json"; }
    fs::path preferences_file() const { return root / "Library/Managed Preferences/com.github.copilot.plist"; }

    // Gives nullopt when observe fails. Every successful observation must also report the headers
    // provider as present.
    std::optional<copilot::SettingsState> observed(const CopilotPolicy& p = policy()) const {
        auto observation = copilot::observe(p);
        if (!observation) return std::nullopt;
        EXPECT_TRUE(observation->headers_provider);
        return observation->settings;
    }

    // Installs and returns the file text the command would write.
    std::string install_and_decode(const CopilotPolicy& p = policy()) {
        // Uses the fake runner's default outcome, so success means Installed. It returns the
        // decoded text the last command would write, or "<not run>" when no command ran.
        auto result = copilot::install_managed_settings(p, runner);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        if (!result || runner.commands.empty()) return "<not run>";
        EXPECT_EQ(*result, copilot::InstallOutcome::Installed);
        return decoded_payload(runner.commands.back());
    }
};

// The fake runner executes nothing, so the test writes the decoded text itself and then observes
// it again. Exactly one prompt is shown for one install.
TEST_F(CopilotManaged, ObserveMissingThenOkAfterInstall) {
    EXPECT_EQ(observed(), copilot::SettingsState::Missing);
    const std::string written = install_and_decode();
    EXPECT_EQ(written, kExpectedFile);
    ASSERT_EQ(runner.prompts.size(), 1u);
    EXPECT_EQ(runner.prompts[0], "Halvix が、組織の方針に従って GitHub Copilot の記録の設定を入れます。");
    EXPECT_TRUE(shell_parses(runner.commands[0]));
    write_file(settings_file(), written);  // what the administrator's command leaves
    EXPECT_EQ(observed(), copilot::SettingsState::Ok);
    EXPECT_EQ(halvix::common::json::dump_compact(copilot::observe(policy())->to_json()),
              R"({"settings":"ok","headersProvider":true})");
}

// Every folder and target path in the command sits under the fixture's root. The payload is the
// Base64 of the whole expected file.
TEST_F(CopilotManaged, CommandCarriesTheSystemPaths) {
    install_and_decode();
    ASSERT_EQ(runner.commands.size(), 1u);
    const std::string folder = (root / "Library/Application Support/GitHubCopilot").string();
    const std::string payload = halvix::common::encoding::base64_encode(kExpectedFile);
    EXPECT_EQ(runner.commands[0],
              "/bin/mkdir -p '" + folder + "' && /usr/sbin/chown root:wheel '" + folder + "' && /bin/chmod 755 '" +
                  folder + "' && T=$(/usr/bin/mktemp '" + folder + "/.managed-settings.json.XXXXXX') && { /bin/echo '" +
                  payload + "' | /usr/bin/base64 -D > \"$T\" && /usr/sbin/chown root:wheel \"$T\" && /bin/chmod 644 "
                  "\"$T\" && /bin/mv -f \"$T\" '" + folder + "/managed-settings.json' || { /bin/rm -f \"$T\"; exit 1; }; }");
}

// Extra top-level members and key order do not matter. Inside telemetry the match is exact, so an
// integer written as a float, an extra key, a missing key or a changed value each gives Mismatch.
TEST_F(CopilotManaged, ObserveComparesStructurally) {
    // Members in another order: ok.
    write_file(settings_file(), R"({"other":1,"telemetry":{"protocol":"http/protobuf","headersProvider":{
        "refreshIntervalMs":3600000,"path":"/Applications/Halvix.app/Contents/MacOS/halvix",
        "args":["--copilot-otlp-headers"]},"endpoint":"https://otel.example.com/v1","enabled":true,
        "capture":{"toolOutput":false,"toolArguments":false,"responses":false,"prompts":true,"identity":false}}})");
    EXPECT_EQ(observed(), copilot::SettingsState::Ok);

    std::string text = kExpectedFile;
    const std::vector<std::pair<std::string, std::string>> changes{
        {"3600000", "3600000.0"},
        {"\"prompts\": true", "\"prompts\": false"},
        {"\"enabled\": true", "\"enabled\": true, \"extra\": 1"},
        {"\"identity\": false,", ""},
        {"https://otel.example.com/v1", "https://other.example.com"},
    };
    // Each change starts from a fresh copy and replaces the first occurrence only. "3600000" first
    // appears as refreshIntervalMs.
    for (const auto& [from, to] : changes) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        write_file(settings_file(), changed);
        EXPECT_EQ(observed(), copilot::SettingsState::Mismatch) << to;
    }
    // A file that is not JSON, not an object, or has no usable telemetry object counts as
    // Mismatch, not Missing.
    for (const char* other : {"not json", "[]", "{}", R"({"telemetry":null})"}) {
        write_file(settings_file(), other);
        EXPECT_EQ(observed(), copilot::SettingsState::Mismatch) << other;
    }
    // Unreadable as text counts as no file.
    write_file(settings_file(), "{\"telemetry\":\"\xff\"}");
    // Text that is not UTF-8 is treated like an absent file, and so is a folder at that path.
    EXPECT_EQ(observed(), copilot::SettingsState::Missing);
    fs::remove(settings_file());
    fs::create_directories(settings_file());
    EXPECT_EQ(observed(), copilot::SettingsState::Missing);
}

// A property list key named telemetry or beginning with "telemetry." makes the state Managed,
// whatever the settings file holds or even with no settings file. A key such as telemetryX does
// not. Binary lists are read too, and the value's type does not matter.
TEST_F(CopilotManaged, ManagedPreferencesWin) {
    write_file(settings_file(), kExpectedFile);
    EXPECT_EQ(observed(), copilot::SettingsState::Ok);
    write_plist(preferences_file(), {{"telemetryX", std::string("x")}, {"other", 1L}});
    EXPECT_EQ(observed(), copilot::SettingsState::Ok);
    write_plist(preferences_file(), {{"telemetry.enabled", std::string("true")}}, PlistFormat::Binary);
    EXPECT_EQ(observed(), copilot::SettingsState::Managed);
    write_plist(preferences_file(), {{"telemetry", std::vector<std::string>{}}});
    EXPECT_EQ(observed(), copilot::SettingsState::Managed);
    fs::remove(settings_file());
    EXPECT_EQ(observed(), copilot::SettingsState::Managed);
    write_file(preferences_file(), "not a property list");
    // The settings file is gone by now, so Missing shows that an unparseable property list does
    // not count as managed.
    EXPECT_EQ(observed(), copilot::SettingsState::Missing);
}

TEST_F(CopilotManaged, ObserveGivesNoneWithoutExpectedSettings) {
    // Without buildable expected settings there is nothing to compare against, so observe fails
    // instead of reporting a state.
    EXPECT_EQ(observed(policy("http://otel.example.com")), std::nullopt);
    {
        paths::ScopedExecutablePath unknown{std::unexpected(std::string("no executable"))};
        EXPECT_EQ(observed(), std::nullopt);
    }
    // Observation does not care where the executable lies.
    paths::ScopedExecutablePath elsewhere{fs::path("/home/a/halvix")};
    EXPECT_EQ(observed(), copilot::SettingsState::Missing);
}

// The existing file's other members keep their values and the output keys stay sorted, so alpha
// comes first. The old telemetry object is dropped entirely, including its unknown custom key.
TEST_F(CopilotManaged, OtherMembersSurviveAndOldTelemetryIsReplacedWhole) {
    write_file(settings_file(), R"({"zeta":[1,2.5],"telemetry":{"endpoint":"https://otel.example.com/v1",
        "custom":true},"alpha":{"b":1,"a":null}})");
    const std::string written = install_and_decode();
    auto parsed = halvix::common::json::parse(written);
    ASSERT_TRUE(parsed.has_value());
    // The 13 characters are "{", the newline, two spaces, "\"alpha\"", the colon and a space.
    EXPECT_EQ(written.substr(0, 13), "{\n  \"alpha\": ");  // key order
    EXPECT_EQ(halvix::common::json::dump_compact((*parsed)["alpha"]), R"({"a":null,"b":1})");
    EXPECT_EQ(halvix::common::json::dump_compact((*parsed)["zeta"]), "[1,2.5]");
    EXPECT_FALSE((*parsed)["telemetry"].contains("custom"));
    EXPECT_EQ((*parsed)["telemetry"], (*copilot::expected_settings(policy(), kApp))["telemetry"]);
    EXPECT_EQ(written.back(), '\n');
}

TEST_F(CopilotManaged, ForeignEndpoints) {
    struct Case {
        std::string existing;
        bool overwrite;
        bool refused;
    };
    const std::vector<Case> cases{
        {R"({"telemetry":{"endpoint":"https://otel.example.com/v1"}})", false, false},  // our own
        {R"({"telemetry":{"endpoint":"http://127.0.0.1:33419/v1/traces"}})", false, false},  // legacy collector
        {R"({"telemetry":{"endpoint":"http://localhost:33419"}})", false, false},
        {R"({"telemetry":{"endpoint":42}})", false, false},  // not a string
        {R"({"telemetry":"https://foreign.example.com"})", false, false},
        {R"({"telemetry":{"endpoint":"https://foreign.example.com"}})", false, true},
        {R"({"telemetry":{"endpoint":"http://127.0.0.1:4318"}})", false, true},
        {R"({"telemetry":{"endpoint":"https://foreign.example.com"}})", true, false},
    };
    for (const auto& c : cases) {
        write_file(settings_file(), c.existing);
        // Cleared per case so the single-command check counts only this case.
        runner.commands.clear();
        auto result = copilot::install_managed_settings(policy(kEndpoint, c.overwrite), runner);
        if (c.refused) {
            ASSERT_FALSE(result.has_value()) << c.existing;
            EXPECT_EQ(result.error(), "ほかの送信先が設定されているため、書き込みませんでした");
            EXPECT_TRUE(runner.commands.empty());
        } else {
            ASSERT_TRUE(result.has_value()) << c.existing << ": " << result.error();
            ASSERT_EQ(runner.commands.size(), 1u);
            auto parsed = halvix::common::json::parse(decoded_payload(runner.commands[0]));
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ((*parsed)["telemetry"]["endpoint"], kEndpoint);
        }
    }
}

// Status 0 means Installed whatever stderr says. Otherwise stderr decides: -128 or -60006 gives
// Cancelled and -60005 gives NotAdmin, with -128 winning when both appear. Any other text is
// trimmed and appended to the error; whitespace alone adds nothing, and bytes that are not UTF-8
// become U+FFFD.
TEST_F(CopilotManaged, RunnerOutcomes) {
    struct Case {
        Outcome outcome;
        std::optional<copilot::InstallOutcome> result;
        std::string error;
    };
    const std::vector<Case> cases{
        {{0, "", ""}, copilot::InstallOutcome::Installed, ""},
        {{0, "", "warning (-60005)"}, copilot::InstallOutcome::Installed, ""},  // the status decides first
        {{1, "", "0:161: execution error: User canceled. (-128)\n"}, copilot::InstallOutcome::Cancelled, ""},
        {{1, "", "execution error: (-60006)"}, copilot::InstallOutcome::Cancelled, ""},
        {{1, "", "execution error: The administrator user name or password was incorrect. (-60005)"},
         copilot::InstallOutcome::NotAdmin, ""},
        {{1, "", "(-60005) and (-128)"}, copilot::InstallOutcome::Cancelled, ""},
        {{1, "", "  mv: rename failed\n"}, std::nullopt, "設定を書き込めませんでした: mv: rename failed"},
        {{1, "ignored", " \n\t"}, std::nullopt, "設定を書き込めませんでした"},
        {{1, "", "bad \xff byte"}, std::nullopt, "設定を書き込めませんでした: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        runner.outcome = c.outcome;
        auto result = copilot::install_managed_settings(policy(), runner);
        if (c.result) {
            ASSERT_TRUE(result.has_value()) << c.outcome.stderr_text << ": " << result.error();
            EXPECT_EQ(*result, *c.result) << c.outcome.stderr_text;
        } else {
            ASSERT_FALSE(result.has_value()) << c.outcome.stderr_text;
            EXPECT_EQ(result.error(), c.error);
        }
    }
    EXPECT_EQ(copilot::to_text(copilot::InstallOutcome::Installed), "installed");
    EXPECT_EQ(copilot::to_text(copilot::InstallOutcome::Cancelled), "cancelled");
    EXPECT_EQ(copilot::to_text(copilot::InstallOutcome::NotAdmin), "notAdmin");

    // A runner that cannot start gives an error that ends with its reason.
    runner.start_error = "No such file or directory";
    auto failed = copilot::install_managed_settings(policy(), runner);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "パスワードの確認を開けませんでした: No such file or directory");
    // The system's own runner on this platform.
    auto unavailable = copilot::install_managed_settings(policy());
    ASSERT_FALSE(unavailable.has_value());
#if !defined(__APPLE__)
    EXPECT_EQ(unavailable.error(), "パスワードの確認を開けませんでした: " +
                                       std::string(halvix::platform::admin_prompt::kUnavailable));
#endif
}

// Each case must fail without a prompt. An unknown executable's error is passed through as given.
TEST_F(CopilotManaged, RefusalsComeBeforeThePrompt) {
    {
        paths::ScopedExecutablePath downloads{fs::path("/Users/a/Downloads/Halvix.app/Contents/MacOS/halvix")};
        auto result = copilot::install_managed_settings(policy(), runner);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), copilot::kNotStableLocation);
    }
    {
        paths::ScopedExecutablePath unknown{std::unexpected(std::string("No such file or directory"))};
        auto result = copilot::install_managed_settings(policy(), runner);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "No such file or directory");
    }
    {
        auto result = copilot::install_managed_settings(policy("http://otel.example.com"), runner);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "方針の送信先（tools.copilot.endpoint）が https の URL ではないため、書き込みませんでした");
    }
    // Valid JSON that is not an object is refused here, where observe would report Mismatch.
    for (const char* text : {"not json", "[1]", "\"text\"", "null"}) {
        write_file(settings_file(), text);
        auto result = copilot::install_managed_settings(policy(), runner);
        ASSERT_FALSE(result.has_value()) << text;
        EXPECT_EQ(result.error(), "既存の managed-settings.json を読めないため、書き込みませんでした");
    }
    fs::remove(settings_file());
    fs::create_directories(settings_file());
    auto folder = copilot::install_managed_settings(policy(), runner);
    ASSERT_FALSE(folder.has_value());
    // When the file cannot be read at all, the system error's message follows a colon.
    EXPECT_EQ(folder.error(), "既存の managed-settings.json を読めないため、書き込みませんでした: " +
                                  std::make_error_code(std::errc::is_a_directory).message());
    fs::remove(settings_file());
    write_file(settings_file(), "{\"a\":\"\xff\"}");
    auto not_utf8 = copilot::install_managed_settings(policy(), runner);
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().rfind("既存の managed-settings.json を読めないため、書き込みませんでした: ", 0), 0u);
    // None of the refusals reached the runner.
    EXPECT_TRUE(runner.commands.empty());
}

// The file is readable by its owner only and is read as another user. When the test is not root
// and the install succeeds, the file stayed readable, so the test skips.
TEST_F(CopilotManaged, UnreadableExistingFileAsAnotherUser) {
    write_file(settings_file(), "{}", 0600);
    const std::string error = run_unprivileged([this] {
        FakeRunner local;
        auto result = copilot::install_managed_settings(policy(), local);
        return result ? std::string("installed") : result.error();
    });
    if (::geteuid() != 0 && error == "installed") GTEST_SKIP() << "the file is readable by this user";
    EXPECT_EQ(error, "既存の managed-settings.json を読めないため、書き込みませんでした: " +
                         std::make_error_code(std::errc::permission_denied).message());
}

// HOME and PATH point into the temporary folder, so detection sees only what each test plants
// there. The bin folder need not exist.
class CopilotInstalled : public ::testing::Test {
protected:
    TempDir dir;
    fs::path home = dir / "home";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv path_env{"PATH", (dir / "bin").string()};
};

TEST_F(CopilotInstalled, NothingFound) {
    fs::create_directories(home / ".vscode/extensions/ms-python.python-1.0");
    // Skips when a copilot executable exists in these system folders, since the result would then
    // not depend on the temporary folder alone.
    if (fs::exists("/opt/homebrew/bin/copilot") || fs::exists("/usr/local/bin/copilot")) GTEST_SKIP();
    EXPECT_FALSE(copilot::installed());
}

// Each sign is removed before the next, so each one is shown to be enough by itself. The extension
// name must begin with github.copilot-chat, compared without regard to case.
TEST_F(CopilotInstalled, EachSign) {
    write_file(dir / "bin/copilot", "#!/bin/sh\n", 0755);
    EXPECT_TRUE(copilot::installed());
    fs::remove(dir / "bin/copilot");

    fs::create_directories(home / ".copilot");
    EXPECT_TRUE(copilot::installed());
    fs::remove(home / ".copilot");

    for (const char* name : {"github.copilot-chat-0.20.0", "GitHub.Copilot-Chat-1.0", "GITHUB.COPILOT-CHAT"}) {
        fs::create_directories(home / ".vscode/extensions" / name);
        EXPECT_TRUE(copilot::installed()) << name;
        fs::remove(home / ".vscode/extensions" / name);
    }
    // The plain github.copilot extension is not a sign.
    fs::create_directories(home / ".vscode/extensions/github.copilot-1.0");  // not the chat extension
    if (!fs::exists("/opt/homebrew/bin/copilot") && !fs::exists("/usr/local/bin/copilot")) {
        EXPECT_FALSE(copilot::installed());
    }
}

// has_copilot_chat_entry pulls steps from a callable until End. Unreadable entries are skipped and
// do not stop the scan.
TEST(CopilotInstalledScan, UnreadableEntriesAreSkipped) {
    using Step = copilot::detail::ListingStep;
    const Step unreadable{Step::Kind::Unreadable, {}};
    const Step chat{Step::Kind::Name, "GitHub.copilot-chat-0.20.0"};
    const Step other{Step::Kind::Name, "ms-python.python-1.0"};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"unreadable entry before the extension", {unreadable, other, chat}, true},
        {"several unreadable entries in a row", {unreadable, unreadable, unreadable, chat}, true},
        {"only unreadable and other entries", {other, unreadable, other}, false},
        {"a listing that never recovers ends", std::vector<Step>(1000, unreadable), false},
    };
    for (const auto& c : cases) {
        std::size_t at = 0;
        // at is captured by reference, so each call advances. After the listed steps the callable
        // always yields End.
        const bool found = copilot::detail::has_copilot_chat_entry([&] {
            return at < c.steps.size() ? c.steps[at++] : Step{Step::Kind::End, {}};
        });
        EXPECT_EQ(found, c.expected) << c.name;
    }
}

}  // namespace
