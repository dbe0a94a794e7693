// tray_sign_out through the dispatcher: the AI tools' files back to what the
// user had, the session ended at the identity provider and removed, device
// sync's clean-up, the profile reset, and which error the page receives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "application/sign_in/profile.hpp"
#include "application/tool_config/apply.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tokens.hpp"
#include "commands/desktop_fixture.hpp"
#include "infrastructure/logging.hpp"

namespace halvix::commands {
namespace {

namespace fs = std::filesystem;
namespace tool_config = application::tool_config;
using namespace std::chrono_literals;
using common::json::Json;
using test::Reply;
using tool_config::Tool;

// What the user had before the organisation's policy was applied.
constexpr std::string_view kClaudeUsers = "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n"
                                          "      \"Bash(ls)\"\n    ]\n  }\n}\n";
// The user's Codex file contains comments, odd spacing and both quote styles; a byte-for-byte
// revert has to keep all of them.
constexpr std::string_view kCodexUsers = "# my settings\nmodel = \"o3\"   # keep\n\n[profiles.fast]\nmodel = 'o4-mini'\n";
constexpr std::string_view kGeminiUsers = "{\n  \"theme\": \"Dracula\"\n}\n";

// Reads the whole file in binary, so comparisons include line endings; a missing file yields an
// empty string.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Creates the parent directories, then truncates and writes in binary, so the file holds exactly
// text.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A policy at version 9 that enforces all three tools, with telemetry settings as Claude Code
// environment variables, dotted Codex TOML keys and dotted Gemini settings. Applying it changes
// each seeded file.
tool_config::DesktopPolicy policy() {
    tool_config::DesktopPolicy p;
    p.version = "9";
    p.enforced = {.claude_code = true, .codex = true, .gemini_cli = true};
    p.tools.claude_code.env = {{"CLAUDE_CODE_ENABLE_TELEMETRY", "1"},
                               {"OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.com"},
                               {"OTEL_METRICS_EXPORTER", "otlp"}};
    p.tools.codex.toml = {{"otel.environment", std::string("prod")},
                          {"otel.exporter.otlp-http.endpoint", std::string("https://otel.example.com")},
                          {"otel.exporter.otlp-http.protocol", std::string("binary")}};
    tool_config::GeminiPolicy gemini;
    gemini.settings = {{"telemetry.enabled", Json(true)},
                       {"telemetry.otlpEndpoint", Json("https://otel.example.com")},
                       {"telemetry.otlpProtocol", Json("http")}};
    p.tools.gemini_cli = gemini;
    return p;
}

class SignOutCommand : public test::desktop::DesktopFixture {
protected:
    // After the base setup, returns early if it was skipped or failed. Otherwise it points each
    // tool at the fixture home, takes the detected paths (dereferenced without a check) and writes
    // the user's own file for each tool.
    void SetUp() override {
        DesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (Tool tool : {Tool::ClaudeCode, Tool::Codex, Tool::GeminiCli}) home.use(tool);
        paths = *tool_config::ToolPaths::detect();
        write(paths.settings_file(Tool::ClaudeCode), kClaudeUsers);
        write(paths.settings_file(Tool::Codex), kCodexUsers);
        write(paths.settings_file(Tool::GeminiCli), kGeminiUsers);
    }

    // Signed in to the organisation, with the policy applied as a device sync does.
    void sign_in_and_sync() {
        store(issued_session(300));
        auto active = application::sign_in::profile::activate_organization(db.db(), manager().url(), std::string("acme"), clock);
        ASSERT_TRUE(active.has_value()) << active.error();
        tool_config::OtlpTokens tokens;
        tokens.insert(tool_config::TokenSource::ClaudeCode, "ctok");
        tokens.insert(tool_config::TokenSource::Codex, "xtok");
        tokens.insert(tool_config::TokenSource::GeminiCli, "gtok");
        // apply_policy runs on one database connection and returns a report per tool.
        const auto reports = db.db().with_connection([&](infrastructure::sqlite::Connection& c) {
            return tool_config::apply_policy(c, policy(), paths, tokens, clock);
        });
        for (const auto& [tool, report] : reports) {
            ASSERT_EQ(report.state, tool_config::ToolState::Configured) << tool_config::to_text(tool);
        }
        ASSERT_NE(read(paths.settings_file(Tool::ClaudeCode)), kClaudeUsers);
        ASSERT_NE(read(paths.settings_file(Tool::Codex)), kCodexUsers);
        ASSERT_NE(read(paths.settings_file(Tool::GeminiCli)), kGeminiUsers);
        application::manager_sync::device_sync::SyncRecord record;
        record.state = application::manager_sync::device_sync::SyncState::Ready;
        record.checked_at = "2026-01-01T00:00:00Z";
        store_sync_record(record);
        store_registration();
        db.set("authSubject", "user-1");
    }

    // Counts the requests to the end-session path since the server's requests were last cleared.
    std::size_t end_session_requests() { return server().requests_to(end_session_path()).size(); }

    tool_config::ToolPaths paths;
};

TEST_F(SignOutCommand, RevertsTheToolsByteForByteAndSignsOut) {
    sign_in_and_sync();
    // The session is read before sign-out deletes it, because the end-session form is checked
    // against its tokens.
    const auto session = stored_session();
    ASSERT_TRUE(session.has_value());
    // A browser sign-in still waiting is cancelled.
    ASSERT_TRUE(call("auth_login").starts_with("\"https://"));

    // No tool failed to revert.
    EXPECT_EQ(call("tray_sign_out"), R"({"revertFailures":[]})");

    EXPECT_EQ(read(paths.settings_file(Tool::ClaudeCode)), kClaudeUsers);
    EXPECT_EQ(read(paths.settings_file(Tool::Codex)), kCodexUsers);
    EXPECT_EQ(read(paths.settings_file(Tool::GeminiCli)), kGeminiUsers);

    const auto ended = server().requests_to(end_session_path());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].method, "POST");
    // The end-session form sends exactly these fields, in this order: the client id, the refresh
    // token and the ID token as hint.
    EXPECT_EQ(ended[0].form(), (std::vector<std::pair<std::string, std::string>>{
                                   {"client_id", "halvix-desktop"},
                                   {"refresh_token", *session->refresh_token},
                                   {"id_token_hint", *session->id_token}}));
    EXPECT_FALSE(app.auth->is_login_in_progress());
    EXPECT_FALSE(session_stored());
    // Sign-out clears the token metadata, authSubject, the sync record and the registration, and
    // counts one device-sync sign-out.
    EXPECT_FALSE(db.token_metadata_expiry().has_value());
    EXPECT_EQ(db.setting("authSubject"), std::nullopt);
    EXPECT_FALSE(sync_record_stored());
    EXPECT_EQ(registered_device(), std::nullopt);
    EXPECT_EQ(db.setting("deviceSyncSignOutCount"), "1");
    EXPECT_EQ(call("get_profile_state"),
              R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})");
    // lastManagerUrl survives, so the next sign-in goes to the same manager.
    EXPECT_EQ(db.setting("lastManagerUrl"), manager().url());
    EXPECT_EQ(call("auth_is_authenticated"), "false");
    // The page hears of the cancelled sign-in; the command itself tells it nothing.
    EXPECT_EQ(next_event(), "auth-callback-error \"認証がキャンセルされました\"");
    ASSERT_TRUE(app.tasks->wait_idle(std::chrono::seconds(60)));
    // Once the tasks are idle, the cancellation is the only event that was emitted.
    EXPECT_EQ(next_event(std::chrono::milliseconds(100)), "");
}

TEST_F(SignOutCommand, FailedAndKeptRevertsAreReportedPerTool) {
    sign_in_and_sync();
    // The user changed a written key: it stays and is not a failure.
    std::string codex = read(paths.settings_file(Tool::Codex));
    // The replaced text, environment = "prod", is 20 characters long: 11 for the key, 3 for " = "
    // and 6 for "prod" in quotes. The replacement is also 20 characters.
    codex.replace(codex.find("environment = \"prod\""), 20, "environment = \"mine\"");
    write(paths.settings_file(Tool::Codex), codex);
    // A key the user edited is left alone and is not reported as a failure.
    EXPECT_EQ(call("tray_sign_out"), R"({"revertFailures":[]})");
    EXPECT_NE(read(paths.settings_file(Tool::Codex)).find("environment = \"mine\""), std::string::npos);
    EXPECT_EQ(read(paths.settings_file(Tool::ClaudeCode)), kClaudeUsers);

    // Codex's file no longer TOML: only codex is reported, the others are reverted.
    sign_in_and_sync();
    // Codex's file is made unparseable. Only codex is reported, with its path and a message; the
    // other two are reverted, and the session is still removed.
    write(paths.settings_file(Tool::Codex), "this is = = not toml");
    EXPECT_EQ(call("tray_sign_out"),
              R"({"revertFailures":[{"tool":"codex","message":"~/.codex/config.toml を TOML として読めませんでした"}]})");
    EXPECT_EQ(read(paths.settings_file(Tool::ClaudeCode)), kClaudeUsers);
    EXPECT_EQ(read(paths.settings_file(Tool::GeminiCli)), kGeminiUsers);
    EXPECT_FALSE(session_stored());
}

// The end-session request is sent only for the https row. Every row still answers success and
// removes the session; the http row also leaves a line in app.log.
TEST_F(SignOutCommand, EndSessionOnlyOverHttps) {
    struct Case {
        const char* name;
        std::function<void(application::sign_in::auth::StoredTokens&)> edit;
        bool sent;
        const char* logged;  // in app.log; "" for nothing
    };
    const std::vector<Case> cases = {
        {"https", nullptr, true, ""},
        {"http to another host: skipped with a log line",
         [](application::sign_in::auth::StoredTokens& t) { t.end_session_endpoint = "http://idp.example/logout"; }, false,
         "end-session request skipped"},
        {"no refresh token", [](application::sign_in::auth::StoredTokens& t) { t.refresh_token.reset(); }, false, ""},
        {"no end-session endpoint", [](application::sign_in::auth::StoredTokens& t) { t.end_session_endpoint.reset(); },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = issued_session(300);
        if (c.edit) c.edit(session);
        store(session);
        server().clear_requests();
        EXPECT_EQ(call("tray_sign_out"), R"({"revertFailures":[]})");
        EXPECT_EQ(end_session_requests(), c.sent ? 1U : 0U);
        EXPECT_FALSE(session_stored());
        // An empty logged text means this row checks nothing in the log.
        if (*c.logged) {
            EXPECT_NE(app_log().find(c.logged), std::string::npos);
        }
    }
    // A provider that never answers delays the reply, and changes nothing else.
    // (It answers only when the server stops, after the test.)
    app.sign_in_limits.request_timeout = 2s;
    server().route("POST", end_session_path(), Reply::empty(204).with_delay(std::chrono::minutes(10)));
    store(issued_session(300));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(call("tray_sign_out"), R"({"revertFailures":[]})");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s + 60s);
    EXPECT_FALSE(session_stored());
    // With no session at all there is nothing to end.
    server().clear_requests();
    EXPECT_EQ(call("tray_sign_out"), R"({"revertFailures":[]})");
    EXPECT_EQ(end_session_requests(), 0U);
}

// Which error the page receives, and what was done regardless.
TEST_F(SignOutCommand, ErrorPrecedence) {
    // Each row states what sign-out left behind, as well as the reply it gave.
    struct Case {
        const char* name;
        std::function<void(SignOutCommand&)> arrange;
        std::string answer;  // the reply, or "error: " and the start of the text
        bool end_session_sent;
        bool session_left;
        bool metadata_left;
        bool subject_left;
        bool cleaned_up;  // device registration gone
        bool profile_reset;
    };
    const std::string reply = R"({"revertFailures":[]})";
    // The rows follow sign-out's steps: revert the tools, read the session, end it, delete the
    // session, then the metadata, then authSubject, clean up device sync, reset the profile. A
    // revert failure stops everything. A failure in one of the three deletions skips those after
    // it, while clean-up and the reset still run. A clean-up failure is ignored, and the first
    // error is the one reported.
    const std::vector<Case> cases = {
        {"everything succeeds", nullptr, reply, true, false, false, false, true, true},
        {"the revert's blocking task fails: nothing else happens",
         [](SignOutCommand& f) { f.app.blocking->shutdown(); }, "error: background task was cancelled", false, true,
         true, true, false, false},
        {"the stored session cannot be read: no request, no clean-up, profile reset",
         [](SignOutCommand& f) {
             // A secret of "{}" under the tokens' namespace and account is one the sign-out cannot
             // read as a session.
             ASSERT_TRUE(f.db.db().with_connection([](infrastructure::sqlite::Connection& c) {
                 return infrastructure::secure_store::put_secret(c, application::sign_in::auth::kTokensNamespace,
                                                                 application::sign_in::auth::kTokensAccount, "{}");
             }));
             f.app.auth = std::make_shared<application::sign_in::auth::AuthState>();  // as a new process reads it
         },
         "error: 保存された認証情報が不正です: ", false, true, true, true, false, true},
        {"deleting the session fails: clean-up still runs",
         [](SignOutCommand& f) {
             // The trigger aborts every delete from secure_secret, and its message becomes the
             // reply's error text.
             f.refuse("CREATE TRIGGER t BEFORE DELETE ON secure_secret BEGIN SELECT RAISE(ABORT, 'secret kept'); END");
         },
         "error: secret kept", true, true, true, true, true, true},
        {"clearing the token metadata fails",
         [](SignOutCommand& f) {
             f.refuse("CREATE TRIGGER t BEFORE DELETE ON auth_token BEGIN SELECT RAISE(ABORT, 'metadata kept'); END");
         },
         "error: metadata kept", true, false, true, true, true, true},
        {"deleting authSubject fails",
         [](SignOutCommand& f) {
             // The WHEN clause limits the abort to authSubject, so deletes of other settings still
             // go through.
             f.refuse("CREATE TRIGGER t BEFORE DELETE ON app_setting WHEN old.key = 'authSubject' "
                      "BEGIN SELECT RAISE(ABORT, 'subject kept'); END");
         },
         "error: subject kept", true, false, false, true, true, true},
        {"the device-sync clean-up fails: ignored",
         [](SignOutCommand& f) {
             // The registration stays (cleaned_up is false), yet the reply is still success.
             f.refuse("CREATE TRIGGER t BEFORE DELETE ON desktop_device_sync "
                      "BEGIN SELECT RAISE(ABORT, 'record kept'); END");
         },
         reply, true, false, false, false, true, true},
        {"only the profile reset fails",
         [](SignOutCommand& f) {
             // Everything before the reset succeeded, so the reset's own error is the one the
             // reply carries.
             f.refuse("CREATE TRIGGER t BEFORE DELETE ON app_setting WHEN old.key = 'activeProfile' "
                      "BEGIN SELECT RAISE(ABORT, 'profile kept'); END");
         },
         "error: profile kept", true, false, false, false, true, false},
        {"an earlier error wins over the reset's",
         [](SignOutCommand& f) {
             // Two triggers are created in one batch; both names are among those dropped at the
             // start of each row.
             f.refuse("CREATE TRIGGER t1 BEFORE DELETE ON auth_token BEGIN SELECT RAISE(ABORT, 'metadata kept'); END;"
                      "CREATE TRIGGER t2 BEFORE DELETE ON app_setting WHEN old.key = 'activeProfile' "
                      "BEGIN SELECT RAISE(ABORT, 'profile kept'); END");
         },
         "error: metadata kept", true, false, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row from a fresh start.
        {
            // The previous row's triggers are dropped first, since they would otherwise break this
            // row's sign_in_and_sync.
            auto locked = db.db().lock();
            ASSERT_TRUE(locked->execute_batch("DROP TRIGGER IF EXISTS t; DROP TRIGGER IF EXISTS t1;"
                                              "DROP TRIGGER IF EXISTS t2;"));
        }
        // A row may have shut the pool down, so each row gets a new pool of 4 and a fresh
        // AuthState.
        if (app.blocking) app.blocking->shutdown();
        app.blocking = std::make_shared<application::handle::BlockingPool>(4);
        app.auth = std::make_shared<application::sign_in::auth::AuthState>();
        server().clear_requests();
        sign_in_and_sync();
        // Token metadata is written so the row can observe whether sign-out cleared it.
        ASSERT_TRUE(db.db().replace_auth_token_metadata(now() + 300).has_value());
        if (c.arrange) c.arrange(*this);

        const std::string answer = call("tray_sign_out");
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_EQ(end_session_requests(), c.end_session_sent ? 1U : 0U);
        EXPECT_EQ(session_stored(), c.session_left);
        EXPECT_EQ(db.token_metadata_expiry().has_value(), c.metadata_left);
        EXPECT_EQ(db.setting("authSubject").has_value(), c.subject_left);
        EXPECT_EQ(registered_device() == std::nullopt, c.cleaned_up);
        EXPECT_EQ(db.setting("activeProfile") == std::nullopt, c.profile_reset);
        // The tools were reverted unless the revert itself could not run.
        const bool reverted = read(paths.settings_file(Tool::ClaudeCode)) == kClaudeUsers;
        EXPECT_EQ(reverted, c.answer != "error: background task was cancelled");
        // Back to the user's files for the next row.
        {
            auto locked = db.db().lock();
            // The ownership rows from this row's apply are deleted before the user's files are
            // rewritten, so the next row's apply starts with none.
            ASSERT_TRUE(locked->execute_batch("DELETE FROM tool_config_ownership;"));
        }
        write(paths.settings_file(Tool::ClaudeCode), kClaudeUsers);
        write(paths.settings_file(Tool::Codex), kCodexUsers);
        write(paths.settings_file(Tool::GeminiCli), kGeminiUsers);
    }
}

}  // namespace
}  // namespace halvix::commands
