// Policy application and revert, end to end: a temporary HOME with the tools'
// folders, a real database file, and the exact bytes written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "application/tool_config/apply.hpp"
#include "application/tool_config/ownership.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/paths.hpp"
#include "support/crash_child.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

namespace fs = std::filesystem;
using common::json::Json;
using infrastructure::sqlite::Connection;
using infrastructure::sqlite::DesktopDatabase;
using tool_config_test::mode_of;
using tool_config_test::read_file;
using tool_config_test::run_unprivileged;
using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

// Expected Claude Code settings after a first write: the three policy env keys plus
// OTEL_EXPORTER_OTLP_HEADERS, which is built from the "ctok" token that SetUp inserts. The
// expected text has keys in sorted order, two-space indent and a trailing newline.
constexpr std::string_view kClaudeFile = R"({
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer ctok",
    "OTEL_METRICS_EXPORTER": "otlp"
  }
}
)";

// Expected Gemini CLI settings: the dotted policy keys become nested objects under "telemetry",
// and otlpHeaders is an object built from the "gtok" token rather than taken from the policy.
constexpr std::string_view kGeminiFile = R"({
  "telemetry": {
    "enabled": true,
    "otlpEndpoint": "https://otel.example.com",
    "otlpHeaders": {
      "Authorization": "Bearer gtok"
    },
    "otlpProtocol": "http"
  }
}
)";

// Enforces Claude Code and Gemini CLI only. Neither tool's policy carries a headers key: apply
// adds those from the tokens, which is why the expected files and the records hold one more key
// than the policy.
DesktopPolicy base_policy() {
    DesktopPolicy policy;
    policy.version = "7";
    policy.enforced.claude_code = true;
    policy.enforced.gemini_cli = true;
    policy.tools.claude_code.env = {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                                    {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"},
                                    {"OTEL_METRICS_EXPORTER", "otlp"}};
    GeminiPolicy gemini;
    gemini.settings = {{"telemetry.enabled", Json(true)},
                       {"telemetry.otlpEndpoint", Json("https://otel.example.com")},
                       {"telemetry.otlpProtocol", Json("http")}};
    policy.tools.gemini_cli = gemini;
    return policy;
}

// Each test runs against a throwaway HOME, PATH and system root, a real SQLite file under the temp
// dir, and a fake clock. Only the files and database rows the code actually writes are checked.
class ApplyTest : public ::testing::Test {
protected:
    // SetUp creates the tool folders so both tools count as present; tests that want a tool
    // missing point paths_ elsewhere or delete the folder.
    void SetUp() override {
        fs::create_directories(home_);
        fs::create_directories(dir_ / "bin");
        // Detection runs after the scoped HOME, PATH and system root members are in place, and the
        // dereference assumes it succeeds.
        ToolPaths detected = *ToolPaths::detect();
        paths_ = detected;
        fs::create_directories(paths_.claude_dir);
        fs::create_directories(paths_.gemini_dir);
        tokens_.insert(TokenSource::ClaudeCode, "ctok");
        tokens_.insert(TokenSource::GeminiCli, "gtok");
        open_db();
    }

    // db_ is an optional so tests can close the fixture's connection (db_.reset()) before a child
    // process opens the file, then call this again to reopen it.
    void open_db() {
        auto db = DesktopDatabase::open_path(db_path_);
        ASSERT_TRUE(db) << db.error();
        db_.emplace(std::move(*db));
    }

    // Runs under the database lock, as device sync does.
    ReportsMap apply(const DesktopPolicy& policy) {
        // The lock guard lives until the return, so the connection passed to apply_policy stays
        // held for the whole call.
        auto locked = db_->lock();
        return apply_policy(locked.connection(), policy, paths_, tokens_, clock_);
    }

    ownership::OwnershipRecords records(Tool tool) {
        auto locked = db_->lock();
        return *ownership::load_records(locked.connection(), tool);
    }

    // Reads the foreign endpoint remembered for a tool; it is nullopt unless an overwrite replaced
    // another endpoint.
    std::optional<std::string> stored_foreign(Tool tool) {
        auto locked = db_->lock();
        return *ownership::load_foreign_endpoint(locked.connection(), tool);
    }

    std::vector<std::string> backups_of(const fs::path& file) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            auto name = entry.path().filename().string();
            if (name.starts_with(file.filename().string() + ".bak.")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Builds the expected report with the same fake clock apply uses, so observed_at matches as
    // long as the clock is not advanced between the apply and this call.
    ToolReport report(ToolState state, std::optional<std::string> detail = std::nullopt,
                      std::optional<std::string> foreign = std::nullopt) {
        return ToolReport::make(state, std::move(detail), std::move(foreign), clock_);
    }

    fs::path claude_file() const { return paths_.settings_file(Tool::ClaudeCode); }
    fs::path gemini_file() const { return paths_.settings_file(Tool::GeminiCli); }

    // Member order matters: dir_ must be constructed before home_, db_path_ and the ScopedEnv
    // members that are initialized from it, and the environment is set before SetUp calls detect.
    ScopedEnv tz_{"TZ", std::string("UTC")};
    TempDir dir_;
    fs::path home_ = dir_ / "home";
    ScopedEnv home_env_{"HOME", home_.string()};
    ScopedEnv path_env_{"PATH", (dir_ / "bin").string()};
    // GEMINI_CLI_SYSTEM_SETTINGS_PATH is unset for the test, so Gemini's system settings are
    // looked up under the scoped system root below.
    ScopedEnv gemini_env_{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};
    // Redirects the platform's system folders into dir_/system; ReportsOfToolsThatAreNotWritten
    // writes managed settings there.
    platform::paths::ScopedSystemRoot system_root_{dir_ / "system"};
    fs::path db_path_ = dir_ / "db" / "desktop.sqlite3";
    ToolPaths paths_;
    OtlpTokens tokens_;
    std::optional<DesktopDatabase> db_;
    common::time::FakeClock clock_{common::time::from_unix_seconds(1767323045)};  // 2026-01-02T03:04:05Z
};

TEST_F(ApplyTest, FirstWriteOfEachToolAndASecondRunThatChangesNothing) {
    auto reports = apply(base_policy());
    // Both enforced tools report Configured with no detail and no foreign endpoint.
    EXPECT_EQ(reports, (ReportsMap{{Tool::ClaudeCode, report(ToolState::Configured)},
                                   {Tool::GeminiCli, report(ToolState::Configured)}}));
    EXPECT_EQ(reports.at(Tool::ClaudeCode).observed_at, "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
    EXPECT_EQ(read_file(gemini_file()), kGeminiFile);
    // The settings files are written with mode 0600.
    EXPECT_EQ(mode_of(claude_file()), 0600u);
    EXPECT_EQ(mode_of(gemini_file()), 0600u);
    // A first write of a file that did not exist leaves no backup.
    EXPECT_TRUE(backups_of(claude_file()).empty());
    EXPECT_TRUE(backups_of(gemini_file()).empty());

    // Shorthand for the fingerprint each ownership record stores for a key and the value written
    // for it.
    const auto fp = [](Tool t, std::string_view k, const Json& v) { return ownership::fingerprint(t, k, v); };
    EXPECT_EQ(records(Tool::ClaudeCode),
              (ownership::OwnershipRecords{
                  {"CLAUDE_CODE_ENABLE_TELEMETRY", fp(Tool::ClaudeCode, "CLAUDE_CODE_ENABLE_TELEMETRY", Json("1"))},
                  {"OTEL_EXPORTER_OTLP_ENDPOINT",
                   fp(Tool::ClaudeCode, "OTEL_EXPORTER_OTLP_ENDPOINT", Json("https://otel.example.com"))},
                  {"OTEL_EXPORTER_OTLP_HEADERS",
                   fp(Tool::ClaudeCode, "OTEL_EXPORTER_OTLP_HEADERS", Json("Authorization=Bearer ctok"))},
                  {"OTEL_METRICS_EXPORTER", fp(Tool::ClaudeCode, "OTEL_METRICS_EXPORTER", Json("otlp"))}}));
    // Four Gemini records: the three policy settings plus telemetry.otlpHeaders, whose fingerprint
    // covers the object built from the token.
    EXPECT_EQ(records(Tool::GeminiCli).size(), 4u);
    EXPECT_EQ(records(Tool::GeminiCli).at("telemetry.otlpHeaders"),
              fp(Tool::GeminiCli, "telemetry.otlpHeaders", Json{{"Authorization", "Bearer gtok"}}));
    // Codex is not enforced by base_policy, so nothing is owned there.
    EXPECT_TRUE(records(Tool::Codex).empty());

    // Nothing to change: no rewrite, no backup, but the records are saved again.
    clock_.advance(std::chrono::minutes(5));
    // The file's modification time is captured so the second run can be shown not to have
    // rewritten the file at all.
    const auto claude_stamp = fs::last_write_time(claude_file());
    reports = apply(base_policy());
    EXPECT_EQ(reports, (ReportsMap{{Tool::ClaudeCode, report(ToolState::Configured)},
                                   {Tool::GeminiCli, report(ToolState::Configured)}}));
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
    EXPECT_EQ(fs::last_write_time(claude_file()), claude_stamp);
    EXPECT_TRUE(backups_of(claude_file()).empty());
    EXPECT_TRUE(backups_of(gemini_file()).empty());
    auto locked = db_->lock();
    // written_at moved by the five minutes advanced above, to 03:09:05, although the file itself
    // was untouched: the records are saved on every run, not only when the file changes.
    EXPECT_EQ(*locked->query_optional_text("SELECT DISTINCT written_at FROM tool_config_ownership WHERE tool = ?1",
                                           "gemini-cli"),
              std::optional<std::string>("2026-01-02T03:09:05+00:00"));
}

// Codex config is TOML edited in place. Comments, spacing, quoting styles and unrelated tables
// survive both the write and the revert.
TEST_F(ApplyTest, CodexKeepsTheUsersFormattingAndRevertRestoresIt) {
    const std::string users =
        "# my settings\n"
        "model = \"o3\"   # keep\n"
        "\n"
        "[otel]\n"
        "environment = \"dev\"  # was dev\n"
        "\n"
        "[otel.exporter.otlp-grpc]\n"
        "endpoint = \"http://localhost:33419\"\n"
        "\n"
        "[profiles.fast]\n"
        "model = 'o4-mini'\n";
    write_file(paths_.settings_file(Tool::Codex), users, 0644);
    auto policy = base_policy();
    // Designated init leaves claude_code and gemini_cli false, so the report map holds only Codex
    // and the other two tools take the revert path.
    policy.enforced = EnforcedTools{.codex = true};
    // otel.sample_rate is not one of the recorded keys, so it is skipped and named in the report
    // detail. log_user_prompt is a real bool here, unlike the string in the next test.
    policy.tools.codex.toml = {{"otel.environment", std::string("prod")},
                               {"otel.exporter.otlp-http.endpoint", std::string("https://otel.example.com")},
                               {"otel.exporter.otlp-http.protocol", std::string("binary")},
                               {"otel.log_user_prompt", false},
                               {"otel.sample_rate", 0.5}};
    tokens_.insert(TokenSource::Codex, "xtok");

    // Expected result: environment changes value but keeps its trailing comment, log_user_prompt
    // lands in [otel], and the user's otlp-grpc exporter table gives way to an otlp-http table.
    // That table carries headers built from the xtok token as an inline table.
    const std::string written =
        "# my settings\n"
        "model = \"o3\"   # keep\n"
        "\n"
        "[otel]\n"
        "environment = \"prod\"  # was dev\n"
        "log_user_prompt = false\n"
        "\n"
        "[otel.exporter.otlp-http]\n"
        "endpoint = \"https://otel.example.com\"\n"
        "headers = { Authorization = \"Bearer xtok\" }\n"
        "protocol = \"binary\"\n"
        "\n"
        "[profiles.fast]\n"
        "model = 'o4-mini'\n";
    const fs::path file = paths_.settings_file(Tool::Codex);
    // Run twice; the backup count stays at one, which shows the second run found nothing to change
    // and wrote nothing.
    for (int run = 0; run < 2; ++run) {
        auto reports = apply(policy);
        EXPECT_EQ(reports, (ReportsMap{{Tool::Codex, report(ToolState::Configured,
                                                            "記録の設定ではないキーは書きませんでした（otel.sample_rate）")}}));
        EXPECT_EQ(read_file(file), written);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(backups_of(file).size(), 1u);  // only the first run wrote
    }
    EXPECT_EQ(records(Tool::Codex).at("otel.exporter.otlp-http.headers"),
              ownership::fingerprint(Tool::Codex, "otel.exporter.otlp-http.headers",
                                     Json{{"Authorization", "Bearer xtok"}}));

    // A foreign otlp-http endpoint of the user's own is found and kept without overwrite.
    std::string foreign = written;
    // 24 is the length of the policy endpoint string being replaced, so only that value changes in
    // the file.
    foreign.replace(foreign.find("https://otel.example.com"), 24, "https://mine.example");
    write_file(file, foreign, 0600);
    {
        auto locked = db_->lock();
        // Saving an empty record set drops Codex's ownership, so the changed endpoint is seen as
        // someone else's endpoint rather than as a user edit of an owned key.
        ASSERT_TRUE(ownership::save_records(locked.connection(), Tool::Codex, {}, clock_));
    }
    // The detail joins two messages with a full stop: first the refusal, then the skipped-key
    // note. The report carries the endpoint that was found.
    EXPECT_EQ(apply(policy).at(Tool::Codex),
              report(ToolState::ExistingConfigDetected,
                     "ほかの送信先が設定されているため、書き込みませんでした。"
                     "記録の設定ではないキーは書きませんでした（otel.sample_rate）",
                     "https://mine.example"));
    EXPECT_EQ(read_file(file), foreign);

    // Back to the system's values, then revert: the user's own keys stay as written.
    write_file(file, written, 0600);
    // With the system's values back in the file and overwrite allowed, the run succeeds. Turning
    // Codex off then makes the next apply revert it.
    policy.overwrite_foreign_endpoint = true;
    EXPECT_EQ(apply(policy).at(Tool::Codex).state, ToolState::Configured);
    policy.enforced.codex = false;
    // No tool is enforced, so nothing is reported even though Codex is reverted.
    EXPECT_EQ(apply(policy), ReportsMap{});
    // Revert removes every owned key, and tables left empty go with them. The user's own grpc
    // table was already replaced by the first write, so only the comment, model and profile
    // remain.
    EXPECT_EQ(read_file(file),
              "# my settings\n"
              "model = \"o3\"   # keep\n"
              "\n"
              "[profiles.fast]\n"
              "model = 'o4-mini'\n");
    EXPECT_TRUE(records(Tool::Codex).empty());
}

// A value of the wrong type for Codex (the string "false" for a bool key) is refused before
// anything is written: the file, backups and records all stay untouched.
TEST_F(ApplyTest, CodexValuesCodexCannotLoadWriteNothing) {
    const std::string users = "model = \"o3\"\n";
    write_file(paths_.settings_file(Tool::Codex), users, 0600);
    auto policy = base_policy();
    policy.enforced = EnforcedTools{.codex = true};
    policy.tools.codex.toml = {{"otel.exporter.otlp-http.endpoint", std::string("https://otel.example.com")},
                               {"otel.exporter.otlp-http.protocol", std::string("binary")},
                               {"otel.log_user_prompt", std::string("false")}};
    tokens_.insert(TokenSource::Codex, "xtok");
    EXPECT_EQ(apply(policy),
              (ReportsMap{{Tool::Codex, report(ToolState::WriteFailed,
                                               "Codex が読めない設定になるため、書き込みませんでした"
                                               "（otel.log_user_prompt = \"false\"）")}}));
    EXPECT_EQ(read_file(paths_.settings_file(Tool::Codex)), users);
    EXPECT_TRUE(backups_of(paths_.settings_file(Tool::Codex)).empty());
    EXPECT_TRUE(records(Tool::Codex).empty());
}

TEST_F(ApplyTest, CodexFileThatIsNotToml) {
    // "model = " with no value is not valid TOML, so the Codex file cannot be parsed; the file is
    // left byte for byte.
    write_file(paths_.settings_file(Tool::Codex), "model = \n", 0600);
    auto policy = base_policy();
    policy.enforced = EnforcedTools{.codex = true};
    policy.tools.codex.toml = {{"otel.exporter.otlp-http.protocol", std::string("binary")}};
    tokens_.insert(TokenSource::Codex, "xtok");
    EXPECT_EQ(apply(policy), (ReportsMap{{Tool::Codex, report(ToolState::WriteFailed,
                                                               "~/.codex/config.toml を TOML として読めませんでした")}}));
    EXPECT_EQ(read_file(paths_.settings_file(Tool::Codex)), "model = \n");
}

TEST_F(ApplyTest, SettingsFileThatIsNotARegularFileIsRefusedUnread) {
    // A FIFO would block the open until a writer came and then read as empty; a link to a
    // device reads as empty at once. Neither is read, written over or backed up.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
    };
    // Each case replaces claude_file with a special file. Only Claude Code is enforced, so only
    // its report is checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(claude_file());
        c.make(claude_file());
        // Unblocks a reader that opened the FIFO, after a while, so that a faulty read ends.
        std::jthread writer([path = claude_file()](std::stop_token stop) {
            // First waits up to three seconds, or until stop, leaving apply time to refuse without
            // ever opening the path.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // After that, it keeps trying a non-blocking write open, which on a FIFO succeeds only
            // while a reader has it open. Opening and closing once releases a blocked reader with
            // end-of-file. The jthread's destructor requests stop and joins at the end of the
            // iteration.
            while (!stop.stop_requested()) {
                if (fs::is_fifo(path)) {
                    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        ::close(fd);
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto policy = base_policy();
        policy.enforced = EnforcedTools{.claude_code = true};
        EXPECT_EQ(apply(policy),
                  (ReportsMap{{Tool::ClaudeCode, report(ToolState::WriteFailed, "設定ファイルを読めませんでした")}}));
        // symlink_status inspects the link or FIFO itself, showing it was not replaced by a
        // regular file.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(claude_file())));
        EXPECT_TRUE(backups_of(claude_file()).empty());
        EXPECT_TRUE(records(Tool::ClaudeCode).empty());
    }
}

TEST_F(ApplyTest, UserEditsUnderRevertAndReport) {
    apply(base_policy());
    const std::string edited = R"({
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer ctok",
    "OTEL_METRICS_EXPORTER": "none"
  },
  "theme": "dark"
}
)";
    auto policy = base_policy();
    // Report mode: owned keys the user changed are reported as UserEdited and left as the user
    // wrote them.
    policy.on_user_edit = OnUserEdit::Report;

    // REPORT: left alone, and reported again on the next run.
    write_file(claude_file(), edited, 0600);
    // The same report on two runs shows that leaving the edit alone does not make the edited value
    // become accepted.
    for (int run = 0; run < 2; ++run) {
        auto reports = apply(policy);
        EXPECT_EQ(reports.at(Tool::ClaudeCode),
                  report(ToolState::UserEdited, "書き換えられた設定を書き戻していません（OTEL_METRICS_EXPORTER）"));
        EXPECT_EQ(read_file(claude_file()), edited);
    }

    // A deleted owned key counts as edited too.
    write_file(gemini_file(), R"({"telemetry": {"enabled": true, "otlpEndpoint": "https://otel.example.com",
        "otlpHeaders": {"Authorization": "Bearer gtok"}}})", 0600);
    EXPECT_EQ(apply(policy).at(Tool::GeminiCli),
              report(ToolState::UserEdited, "書き換えられた設定を書き戻していません（telemetry.otlpProtocol）"));

    // REVERT: written back, with a backup of the user's version.
    policy.on_user_edit = OnUserEdit::Revert;
    auto reports = apply(policy);
    EXPECT_EQ(reports.at(Tool::ClaudeCode),
              report(ToolState::Reverted, "書き換えられた設定を書き戻しました（OTEL_METRICS_EXPORTER）"));
    EXPECT_EQ(reports.at(Tool::GeminiCli),
              report(ToolState::Reverted, "書き換えられた設定を書き戻しました（telemetry.otlpProtocol）"));
    // kClaudeFile ends "  }\n}\n", so size() - 3 points at the newline after the env object's
    // closing brace. The insert turns the end into "  },\n  \"theme\": \"dark\"\n}\n": the owned
    // values are restored and the user's own key kept.
    EXPECT_EQ(read_file(claude_file()), std::string(kClaudeFile).insert(kClaudeFile.size() - 3, ",\n  \"theme\": \"dark\""));
    EXPECT_EQ(read_file(gemini_file()), kGeminiFile);
    // Only Claude's edited version is backed up and checked here. The backup holds exactly the
    // user's edited text.
    ASSERT_EQ(backups_of(claude_file()).size(), 1u);
    EXPECT_EQ(read_file(claude_file().parent_path() / backups_of(claude_file())[0]), edited);

    // Written back, the next run is plain "configured".
    EXPECT_EQ(apply(policy).at(Tool::ClaudeCode), report(ToolState::Configured));
}

TEST_F(ApplyTest, ForeignEndpointWithAndWithoutOverwrite) {
    const std::string users = R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "https://collector.other.example"}})";
    // The file is written 0644 so the test can show the mode is kept when nothing is written and
    // tightened when it is.
    write_file(claude_file(), users, 0644);
    auto policy = base_policy();
    // Gemini is not enforced, so the report map holds Claude Code alone.
    policy.enforced.gemini_cli = false;

    policy.overwrite_foreign_endpoint = false;
    EXPECT_EQ(apply(policy),
              (ReportsMap{{Tool::ClaudeCode, report(ToolState::ExistingConfigDetected,
                                                    "ほかの送信先が設定されているため、書き込みませんでした",
                                                    "https://collector.other.example")}}));
    EXPECT_EQ(read_file(claude_file()), users);
    EXPECT_EQ(mode_of(claude_file()), 0644u);
    EXPECT_TRUE(records(Tool::ClaudeCode).empty());
    // Nothing was overwritten, so no foreign endpoint is remembered.
    EXPECT_EQ(stored_foreign(Tool::ClaudeCode), std::nullopt);

    policy.overwrite_foreign_endpoint = true;
    const ToolReport overwritten =
        report(ToolState::Overwritten, "ほかの送信先を上書きしました", "https://collector.other.example");
    EXPECT_EQ(apply(policy), (ReportsMap{{Tool::ClaudeCode, overwritten}}));
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
    EXPECT_EQ(mode_of(claude_file()), 0600u);  // owner bits of 0644
    EXPECT_EQ(backups_of(claude_file()).size(), 1u);
    // The replaced endpoint is remembered in the database once it has been overwritten.
    EXPECT_EQ(stored_foreign(Tool::ClaudeCode), std::optional<std::string>("https://collector.other.example"));

    // Still reported from the record until the tool is reverted.
    EXPECT_EQ(apply(policy), (ReportsMap{{Tool::ClaudeCode, overwritten}}));
    policy.enforced.claude_code = false;
    // Turning the tool off clears both the ownership records and the remembered foreign endpoint.
    EXPECT_EQ(apply(policy), ReportsMap{});
    EXPECT_EQ(stored_foreign(Tool::ClaudeCode), std::nullopt);
    EXPECT_TRUE(records(Tool::ClaudeCode).empty());
}

TEST_F(ApplyTest, LegacyLocalCollectorIsNotForeign) {
    // A plain-http loopback endpoint on that port is taken over as Configured, not counted as
    // foreign, and is replaced by the policy's endpoint.
    write_file(claude_file(), R"({"env": {"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:33419"}})", 0600);
    auto policy = base_policy();
    policy.enforced.gemini_cli = false;
    EXPECT_EQ(apply(policy), (ReportsMap{{Tool::ClaudeCode, report(ToolState::Configured)}}));
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
}

TEST_F(ApplyTest, OnlyEnforcedToolsAreReportedTheOthersReverted) {
    apply(base_policy());
    // The user adds keys of their own to both files.
    write_file(claude_file(), std::string(kClaudeFile).insert(4, "\"model\": \"x\", "), 0600);
    auto policy = base_policy();
    policy.enforced = EnforcedTools{.codex = true};
    tokens_.insert(TokenSource::Codex, "xtok");
    auto reports = apply(policy);
    ASSERT_EQ(reports.size(), 1u);
    // Codex is enforced but its folder was never created in SetUp, so it is NotDetected.
    EXPECT_EQ(reports.at(Tool::Codex), report(ToolState::NotDetected));  // no ~/.codex
    // Reverting the tools that are no longer enforced strips every owned key. Claude's env object,
    // then empty, disappears, leaving only the user's key; Gemini's file shrinks to an empty
    // object.
    EXPECT_EQ(read_file(claude_file()), "{\n  \"model\": \"x\"\n}\n");
    EXPECT_EQ(read_file(gemini_file()), "{}\n");
    EXPECT_TRUE(records(Tool::ClaudeCode).empty());
    EXPECT_TRUE(records(Tool::GeminiCli).empty());

    // Once the records are gone, further reverts find nothing to do.
    const auto stamp = fs::last_write_time(claude_file());
    // A second run with the same policy still reports only Codex, and the unchanged modification
    // time shows Claude's file was not rewritten.
    EXPECT_TRUE(apply(policy).size() == 1u);
    EXPECT_EQ(fs::last_write_time(claude_file()), stamp);
}

TEST_F(ApplyTest, ReportsOfToolsThatAreNotWritten) {
    struct Case {
        std::string name;
        std::function<void(DesktopPolicy&, ToolPaths&)> setup;
        Tool tool;
        ToolReport expected;
    };
    // The system root's settings folder, where the managed-settings cases place their files.
    const fs::path settings_dir = dir_ / "system" / "Library" / "Application Support";
    const std::vector<Case> cases = {
        {"claude folder missing, executable present",
         [&](DesktopPolicy&, ToolPaths& p) {
             p.claude_dir = home_ / ".nothing";
             p.claude_executable = dir_ / "bin" / "claude";
         },
         Tool::ClaudeCode, report(ToolState::NotDetected)},
        {"gemini folder and executable missing, no gemini policy",
         [&](DesktopPolicy& policy, ToolPaths& p) {
             p.gemini_dir = home_ / ".nothing";
             policy.tools.gemini_cli.reset();
         },
         Tool::GeminiCli, report(ToolState::NotDetected)},
        {"claude managed settings set env",
         [&](DesktopPolicy&, ToolPaths&) {
             write_file(settings_dir / "ClaudeCode" / "managed-settings.json", R"({"env": {"A": "1"}})");
         },
         Tool::ClaudeCode,
         report(ToolState::BlockedByManagedSettings, "Claude Code の管理設定に env があるため、書き込みませんでした")},
        {"gemini system settings set telemetry",
         [&](DesktopPolicy&, ToolPaths&) {
             write_file(settings_dir / "GeminiCli" / "settings.json", R"({"telemetry": false})");
         },
         Tool::GeminiCli,
         report(ToolState::BlockedByManagedSettings,
                "Gemini CLI のシステム設定に telemetry があるため、書き込みませんでした")},
        {"gemini too old",
         [&](DesktopPolicy&, ToolPaths& p) { p.gemini_version = GeminiVersion{0, 64, 9}; }, Tool::GeminiCli,
         report(ToolState::ToolOutdated, "Gemini CLI 0.64.9 は記録の設定を読めません。0.65.0 以上に更新してください")},
        {"no gemini policy", [&](DesktopPolicy& policy, ToolPaths&) { policy.tools.gemini_cli.reset(); },
         Tool::GeminiCli, report(ToolState::WriteFailed, "方針に Gemini CLI の設定がありません")},
        {"no token", [&](DesktopPolicy& policy, ToolPaths&) { policy.tools.claude_code.token_source = TokenSource::Codex; },
         Tool::ClaudeCode, report(ToolState::WriteFailed, "端末のトークンがありません")},
        {"endpoint refused",
         [&](DesktopPolicy& policy, ToolPaths&) {
             // A policy endpoint that is not an https URL is refused.
             policy.tools.claude_code.env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://10.0.0.5:4318";
         },
         Tool::ClaudeCode,
         report(ToolState::WriteFailed,
                "方針の送信先（OTEL_EXPORTER_OTLP_ENDPOINT）が https の URL ではないため、書き込みませんでした")},
        {"settings file is a folder",
         [&](DesktopPolicy&, ToolPaths&) { fs::create_directories(claude_file()); }, Tool::ClaudeCode,
         report(ToolState::WriteFailed, "設定ファイルを読めませんでした")},
        {"settings file not UTF-8", [&](DesktopPolicy&, ToolPaths&) { write_file(claude_file(), "{\"a\":\"\xff\"}"); },
         Tool::ClaudeCode, report(ToolState::WriteFailed, "設定ファイルを読めませんでした")},
        {"claude settings not JSON", [&](DesktopPolicy&, ToolPaths&) { write_file(claude_file(), "{,}"); },
         Tool::ClaudeCode,
         report(ToolState::WriteFailed, "~/.claude/settings.json を JSON として読めませんでした")},
        {"gemini settings with comments",
         [&](DesktopPolicy&, ToolPaths&) { write_file(gemini_file(), "{\n  // mine\n  \"a\": 1\n}\n"); },
         Tool::GeminiCli,
         report(ToolState::WriteFailed,
                "~/.gemini/settings.json を JSON として読めませんでした（コメントを含む設定には書き込みません）")},
        {"env of the wrong kind", [&](DesktopPolicy&, ToolPaths&) { write_file(claude_file(), R"({"env": 1})"); },
         Tool::ClaudeCode, report(ToolState::WriteFailed, "設定ファイルに書き込めませんでした")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto locked = db_->lock();
            ASSERT_TRUE(locked->execute_batch(
                "DELETE FROM tool_config_ownership; DELETE FROM tool_config_foreign_endpoint"));
        }
        std::error_code ec;
        fs::remove_all(claude_file(), ec);
        fs::remove_all(gemini_file(), ec);
        fs::remove_all(dir_ / "system", ec);
        DesktopPolicy policy = base_policy();
        // setup may change paths_ directly. The copy is restored right after apply, before any
        // assertion could return early, so later cases see the fixture's paths.
        const ToolPaths saved = paths_;
        c.setup(policy, paths_);
        // The file is resolved from the changed paths, so the case whose folder was redirected
        // checks the path apply would actually have used.
        const fs::path file = paths_.settings_file(c.tool);
        const bool existed = fs::exists(file);
        // The contents are read only for a regular file; the folder case only checks existence.
        const std::string before = existed && fs::is_regular_file(file) ? read_file(file) : "";
        auto reports = apply(policy);
        paths_ = saved;
        ASSERT_TRUE(reports.contains(c.tool));
        EXPECT_EQ(reports.at(c.tool), c.expected);
        // Nothing was written for the tool.
        EXPECT_EQ(fs::exists(file), existed);
        if (existed && fs::is_regular_file(file)) {
            EXPECT_EQ(read_file(file), before);
        }
        EXPECT_TRUE(records(c.tool).empty());
    }
}

TEST_F(ApplyTest, IgnoredPolicyKeysAreNamedInTheDetail) {
    auto policy = base_policy();
    // Two Gemini keys and one Claude env key outside the recorded set are skipped. The detail
    // lists the Gemini keys as general.vimMode then telemetry.outfile, the reverse of the order
    // they were added here.
    policy.tools.gemini_cli->settings["telemetry.outfile"] = Json("/tmp/t.log");
    policy.tools.gemini_cli->settings["general.vimMode"] = Json(true);
    policy.tools.claude_code.env["PATH"] = "/usr/bin";
    // A logs endpoint set by the user counts as a foreign endpoint; since overwrite is allowed,
    // Claude reports Overwritten and the detail also carries the skipped-key note.
    write_file(claude_file(), R"({"env": {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT": "https://logs.example"}})", 0600);
    policy.overwrite_foreign_endpoint = true;
    auto reports = apply(policy);
    EXPECT_EQ(reports.at(Tool::GeminiCli),
              report(ToolState::Configured,
                     "記録の設定ではないキーは書きませんでした（general.vimMode, telemetry.outfile）"));
    EXPECT_EQ(reports.at(Tool::ClaudeCode),
              report(ToolState::Overwritten, "ほかの送信先を上書きしました。記録の設定ではないキーは書きませんでした（PATH）",
                     "https://logs.example"));
}

TEST_F(ApplyTest, FailedRecordSaveWritesNoFile) {
    apply(base_policy());
    auto policy = base_policy();
    policy.on_user_edit = OnUserEdit::Report;
    policy.tools.claude_code.env["OTEL_METRICS_EXPORTER"] = "prometheus";
    {
        auto locked = db_->lock();
        // A TEMP trigger exists only on this connection, the one apply uses through db_. It aborts
        // every insert of a claude-code ownership row, so saving Claude's new records fails.
        ASSERT_TRUE(locked->execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tool_config_ownership "
                                          "WHEN NEW.tool = 'claude-code' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const auto before = records(Tool::ClaudeCode);
    auto reports = apply(policy);
    // Records are saved before the file is written, so a failed save leaves the file with its old
    // bytes and no backup, while Gemini still configures normally.
    EXPECT_EQ(reports.at(Tool::ClaudeCode), report(ToolState::WriteFailed, "設定ファイルに書き込めませんでした"));
    EXPECT_EQ(reports.at(Tool::GeminiCli), report(ToolState::Configured));
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
    EXPECT_TRUE(backups_of(claude_file()).empty());
    EXPECT_EQ(records(Tool::ClaudeCode), before);
    {
        auto locked = db_->lock();
        ASSERT_TRUE(locked->execute_batch("DROP TRIGGER refuse"));
        // The failed save must not leave a transaction open on the shared connection.
        EXPECT_FALSE(locked->in_transaction());
    }
    // The records still describe the file, so the change is no "user edit".
    EXPECT_EQ(apply(policy).at(Tool::ClaudeCode), report(ToolState::Configured));
    EXPECT_NE(read_file(claude_file()).find("\"OTEL_METRICS_EXPORTER\": \"prometheus\""), std::string::npos);
}

TEST_F(ApplyTest, FailedWriteRollsTheRecordsBack) {
    apply(base_policy());
    const auto before = records(Tool::ClaudeCode);
    auto policy = base_policy();
    policy.on_user_edit = OnUserEdit::Report;
    policy.tools.claude_code.env["OTEL_METRICS_EXPORTER"] = "prometheus";

    // The folder cannot take a backup or a temporary file; the file stays readable.
    db_.reset();
    if (::geteuid() == 0) {
        // Only when running as root: the database folder and file change owner before the
        // unprivileged run. Root would ignore the folder's 0555 permission, which is what makes
        // the write fail here.
        for (const auto& p : {db_path_.parent_path(), db_path_}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    // The settings file stays readable, so apply gets as far as the write before failing.
    fs::permissions(claude_file(), fs::perms(0644));
    fs::permissions(paths_.claude_dir, fs::perms(0555));
    const ToolPaths paths = paths_;
    const OtlpTokens tokens = tokens_;
    // The child's reports come back as a string through serialize_reports and are parsed again in
    // this process.
    const std::string result = run_unprivileged([&]() -> std::string {
        auto connection = Connection::open(db_path_);
        if (!connection) return "open: " + connection.error();
        auto reports = apply_policy(*connection, policy, paths, tokens, clock_);
        return serialize_reports(reports);
    });
    // Write permission is restored before any assertion, so the later apply and the temp dir's
    // cleanup can write in the folder.
    fs::permissions(paths_.claude_dir, fs::perms(0755));
    auto reports = parse_reports(result);
    ASSERT_TRUE(reports) << result;
    EXPECT_EQ(reports->at(Tool::ClaudeCode), report(ToolState::WriteFailed, "設定ファイルに書き込めませんでした"));

    open_db();
    EXPECT_EQ(read_file(claude_file()), kClaudeFile);
    // The records saved before the failed file write were rolled back, so they still match the
    // file.
    EXPECT_EQ(records(Tool::ClaudeCode), before);
    EXPECT_EQ(apply(policy).at(Tool::ClaudeCode), report(ToolState::Configured));
}

// A kill at any marked point of an apply: the next apply sees no user edit, keeps
// following the policy's endpoint, leaves no temporary (each holds the bearer token)
// and no partial backup, and sign-out still takes the endpoint out of the file.
TEST_F(ApplyTest, AKillAtAnyPointOfAnApplyIsRecoveredByTheNextRun) {
    // Builds a Claude-only policy in Report mode, so any mismatch the killed run leaves behind
    // shows up as UserEdited instead of being silently written back.
    const auto claude_policy = [&](const std::string& endpoint) {
        DesktopPolicy policy = base_policy();
        policy.enforced = EnforcedTools{.claude_code = true};
        policy.on_user_edit = OnUserEdit::Report;
        policy.tools.claude_code.env["OTEL_EXPORTER_OTLP_ENDPOINT"] = endpoint;
        return policy;
    };
    const std::string users = "{\n  \"theme\": \"dark\"\n}\n";
    // Named points where the child is killed. Judging by their names, they come before and after
    // the records are accepted, the backup copied, the temporary synced and renamed, and the file
    // and records finished.
    const std::vector<std::string> points = {"apply.records-accepted", "backup.copied",      "atomic-write.synced",
                                             "atomic-write.renamed",   "apply.file-written", "apply.records-narrowed"};
    // Each point is tried on a first write into a file with only the user's key, and on a change
    // from an endpoint that an earlier run already configured.
    for (const bool first_write : {true, false}) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(first_write ? "first write, " : "changed endpoint, ") + point);
            {
                auto locked = db_->lock();
                // Empty saved records plus cleared accepted records reset Claude's state in the
                // database for this iteration.
                ASSERT_TRUE(ownership::save_records(locked.connection(), Tool::ClaudeCode, {}, clock_));
                ASSERT_TRUE(ownership::clear_accepted_records(locked.connection(), Tool::ClaudeCode));
            }
            // Removing the folder drops backups and temporaries left by the previous iteration.
            fs::remove_all(paths_.claude_dir);
            write_file(claude_file(), users, 0600);
            if (!first_write) {
                ASSERT_EQ(apply(claude_policy("https://a.example")).at(Tool::ClaudeCode), report(ToolState::Configured));
            }
            const DesktopPolicy killed_policy = claude_policy("https://b.example");

            db_.reset();
            // The fixture connection is closed first so the child opens its own connection to the
            // same file.
            const auto end = test::run_until_crash_point(point, [&] {
                auto connection = Connection::open(db_path_);
                if (!connection) return false;
                (void)apply_policy(*connection, killed_policy, paths_, tokens_, clock_);
                return true;
            });
            // db_ is reopened before the assertion, so the later steps have a connection whichever
            // way the child ended.
            open_db();
            // KilledAtPoint confirms the child was stopped at the named point rather than running
            // to the end.
            ASSERT_EQ(end, test::ChildEnd::KilledAtPoint);

            // The next run: no user edit, and the policy's endpoint in the file.
            EXPECT_EQ(apply(killed_policy).at(Tool::ClaudeCode), report(ToolState::Configured));
            EXPECT_NE(read_file(claude_file()).find("https://b.example"), std::string::npos);
            // Later changes are followed.
            EXPECT_EQ(apply(claude_policy("https://c.example")).at(Tool::ClaudeCode), report(ToolState::Configured));
            EXPECT_NE(read_file(claude_file()).find("https://c.example"), std::string::npos);

            // Nothing half written is left beside the file.
            for (const auto& entry : fs::directory_iterator(paths_.claude_dir)) {
                const std::string name = entry.path().filename().string();
                EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
                if (name.find(".bak.") != std::string::npos) {
                    EXPECT_TRUE(Json::accept(read_file(entry.path()))) << name;
                    EXPECT_GT(fs::file_size(entry.path()), 0u) << name;
                }
            }

            // Sign-out takes the endpoint out of the user's file.
            auto locked = db_->lock();
            // Reverting must remove every endpoint the runs wrote, whichever of them ended up
            // owned, while the user's theme key stays.
            auto reverted = revert_tool(locked.connection(), paths_, Tool::ClaudeCode, clock_);
            ASSERT_TRUE(reverted) << reverted.error();
            EXPECT_EQ(read_file(claude_file()).find("example"), std::string::npos) << read_file(claude_file());
            EXPECT_NE(read_file(claude_file()).find("\"theme\": \"dark\""), std::string::npos);
        }
    }
}

// A temporary a killed run left beside a settings file goes the next time the file is
// written (it holds the whole new text, bearer token included); one of a running
// process stays.
TEST_F(ApplyTest, TemporariesOfAKilledWriteGoAtTheNextWrite) {
    write_file(claude_file(), "{}\n", 0600);
    db_.reset();
    DesktopPolicy policy = base_policy();
    policy.enforced = EnforcedTools{.claude_code = true};
    // Killed after the temporary is synced but before it is renamed, so exactly one temporary is
    // left beside the file.
    const auto end = test::run_until_crash_point("atomic-write.synced", [&] {
        auto connection = Connection::open(db_path_);
        if (!connection) return false;
        (void)apply_policy(*connection, policy, paths_, tokens_, clock_);
        return true;
    });
    open_db();
    ASSERT_EQ(end, test::ChildEnd::KilledAtPoint);
    const auto temporaries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(paths_.claude_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp.") != std::string::npos) names.push_back(name);
        }
        return names;
    };
    ASSERT_EQ(temporaries().size(), 1u);
    EXPECT_NE(read_file(paths_.claude_dir / temporaries()[0]).find("Bearer ctok"), std::string::npos);
    // A write in progress in a live process (this one) is not touched.
    const fs::path live = paths_.claude_dir / ("settings.json.tmp." + std::to_string(::getpid()) + ".00ff");
    write_file(live, "{}", 0600);

    // The next write removes the killed run's temporary and keeps the live one.
    EXPECT_EQ(apply(policy).at(Tool::ClaudeCode), report(ToolState::Configured));
    EXPECT_EQ(temporaries(), std::vector<std::string>{live.filename().string()});
}

TEST_F(ApplyTest, RevertRemovesOnlyUnchangedOwnedKeys) {
    apply(base_policy());
    // OTEL_METRICS_EXPORTER changed to "console" and a user key "MINE" added; the other three
    // owned keys keep the values written for them.
    write_file(claude_file(), R"({"env": {"CLAUDE_CODE_ENABLE_TELEMETRY": "1", "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
        "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer ctok", "OTEL_METRICS_EXPORTER": "console", "MINE": "y"}})",
               0600);
    // Gemini's file is deleted after its records were saved, so its revert has records but no
    // file.
    fs::remove(gemini_file());
    {
        auto locked = db_->lock();
        // A remembered foreign endpoint is added for Claude so the test can show revert_all clears
        // it as well.
        ASSERT_TRUE(ownership::save_foreign_endpoint(locked.connection(), Tool::ClaudeCode,
                                                     std::string("https://x.example"), clock_));
    }
    auto locked = db_->lock();
    auto results = revert_all(locked.connection(), paths_, clock_);
    // One result for each tool, Codex included, though Codex was never applied.
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results.at(Tool::ClaudeCode)) << results.at(Tool::ClaudeCode).error();
    // RevertOutcome lists the removed keys first, then the owned keys that were kept because they
    // no longer match what was written.
    EXPECT_EQ(*results.at(Tool::ClaudeCode),
              (RevertOutcome{{"CLAUDE_CODE_ENABLE_TELEMETRY", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS"},
                             {"OTEL_METRICS_EXPORTER"}}));
    // The user deleted the file: nothing to remove, no error.
    ASSERT_TRUE(results.at(Tool::GeminiCli));
    EXPECT_EQ(*results.at(Tool::GeminiCli), RevertOutcome{});
    EXPECT_FALSE(fs::exists(gemini_file()));
    ASSERT_TRUE(results.at(Tool::Codex));
    EXPECT_EQ(*results.at(Tool::Codex), RevertOutcome{});

    // Only the unchanged owned keys are gone. The rewritten env lists MINE before
    // OTEL_METRICS_EXPORTER, in sorted order rather than the order the user wrote.
    EXPECT_EQ(read_file(claude_file()), "{\n  \"env\": {\n    \"MINE\": \"y\",\n    \"OTEL_METRICS_EXPORTER\": \"console\"\n  }\n}\n");
    // The revert's rewrite backs up the user's version; the first apply created the file, so it
    // left no backup.
    EXPECT_EQ(backups_of(claude_file()).size(), 1u);
    // After revert_all, no tool has ownership records or a foreign endpoint left.
    for (Tool t : kAllTools) {
        EXPECT_TRUE(ownership::load_records(locked.connection(), t)->empty());
        EXPECT_EQ(*ownership::load_foreign_endpoint(locked.connection(), t), std::nullopt);
    }
}

TEST_F(ApplyTest, RevertWithoutRecordsLeavesTheFileAlone) {
    // Without records there is nothing to remove, so the file is not even parsed and its invalid
    // content is left as is.
    write_file(claude_file(), "not json at all", 0600);
    auto locked = db_->lock();
    auto outcome = revert_tool(locked.connection(), paths_, Tool::ClaudeCode, clock_);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, RevertOutcome{});
    EXPECT_EQ(read_file(claude_file()), "not json at all");
}

TEST_F(ApplyTest, RevertReportsTheFirstError) {
    apply(base_policy());
    write_file(claude_file(), "{broken", 0600);
    auto locked = db_->lock();
    auto results = revert_all(locked.connection(), paths_, clock_);
    // Claude's revert fails on the broken JSON, and its result carries the parse error.
    ASSERT_FALSE(results.at(Tool::ClaudeCode));
    EXPECT_EQ(results.at(Tool::ClaudeCode).error(), "~/.claude/settings.json を JSON として読めませんでした");
    // The records stay for the next attempt; the other tools were still reverted.
    EXPECT_FALSE(ownership::load_records(locked.connection(), Tool::ClaudeCode)->empty());
    ASSERT_TRUE(results.at(Tool::GeminiCli));
    EXPECT_EQ(read_file(gemini_file()), "{}\n");
}

}  // namespace
}  // namespace halvix::application::tool_config
