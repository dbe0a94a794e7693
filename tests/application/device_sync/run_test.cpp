// One device sync run end to end: a temporary HOME with the user's own settings
// for the three tools, a real database file, the fake manager over HTTPS and the
// real credential store.
#include <gtest/gtest.h>

#include <fstream>

#include "application/app_handle.hpp"
#include "application/device_sync/run.hpp"
#include "application/tool_config/policy.hpp"
#include "common/encoding.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"
#include "platform/paths.hpp"
#include "support/manager_session.hpp"
#include "support/run_executable.hpp"
#include "../tool_config/test_support.hpp"

namespace halvix::application::device_sync {
namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace store = infrastructure::sqlite::device_sync;
using json::Json;
using infrastructure::sqlite::Connection;
using test::Reply;
using tool_config::Tool;
using tool_config::ToolState;
using tool_config_test::read_file;
using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

// Shared start of every manager route that the tests answer and check.
constexpr std::string_view kPrefix = "/api/desktop/v1";

// Enforced for three tools and not for copilot. Each tool's section holds the settings merged into
// that tool's own file, and its tokenSource picks that tool's token.
Json policy_json() {
    return Json::parse(R"({
      "version": "v7",
      "enforced": {"claude-code": true, "codex": true, "gemini-cli": true, "copilot": false},
      "overwriteForeignEndpoint": false,
      "onUserEdit": "REVERT",
      "tools": {
        "claude-code": {"tokenSource": "claude_code.otel",
                        "env": {"CLAUDE_CODE_ENABLE_TELEMETRY": "1",
                                "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
                                "OTEL_RESOURCE_ATTRIBUTES": "team=a"}},
        "codex": {"tokenSource": "codex.otel",
                  "toml": {"otel.environment": "prod", "otel.exporter.otlp-http.endpoint": "https://otel.example.com/v1/logs",
                           "otel.exporter.otlp-http.protocol": "binary"}},
        "gemini-cli": {"tokenSource": "gemini_cli.otel",
                       "settings": {"telemetry.enabled": true, "telemetry.otlpEndpoint": "https://otel.example.com"}}
      },
      "cowork": {"contentCapture": ["userPrompts"]},
      "desktop": {"userCanQuit": false},
      "managerUrl": "https://manager.example"
    })");
}

// Members are built in declaration order. The scoped environment comes first, so the manager
// session and tool paths are made under the temporary HOME and are restored when the fixture is
// destroyed.
class DeviceSyncRun : public ::testing::Test {
protected:
    void SetUp() override {
        // With the fake clock, the status report's observedAt and the result's last_checked_at
        // equal the clock's formatted now.
        s_.app.clock = &clock_;
        s_.set_setting("activeProfile", "organization");
        // The organization profile points at the fake manager, so the run sends every request to
        // it.
        s_.set_setting("organizationProfile",
                       Json{{"managerUrl", s_.manager.url()}, {"connectedAt", "2026-01-01T00:00:00Z"}}.dump());
        // The user's own settings must still be present, unchanged, after the policy is merged in.
        write_file(home_ / ".claude" / "settings.json", "{\n  \"model\": \"opus\"\n}\n");
        write_file(home_ / ".codex" / "config.toml", "model = \"o3\"  # mine\n");
        write_file(home_ / ".gemini" / "settings.json", "{\n  \"theme\": \"dark\"\n}\n");
        // Detected after HOME is replaced, so every tool path lies under the temporary home.
        auto paths = tool_config::ToolPaths::detect();
        ASSERT_TRUE(paths.has_value()) << paths.error();
        paths_ = *paths;
    }

    void answer_happy_path() {
        // Tokens expire 30 days after the fake clock's now.
        const std::string expiry = common::time::format_rfc3339(clock_.now() + std::chrono::hours(24 * 30));
        s_.manager.answer("POST", std::string(kPrefix) + "/devices",
                          Reply::json(200, {{"deviceId", "dev-1"},
                                            {"organizationId", "org-1"},
                                            {"organizationName", "Acme"},
                                            {"ownerEmail", "hanako@acme.example"}}));
        // One token per tokenSource in the policy. Each token ends up in its tool's Authorization
        // header: ctok in claude-code's, xtok in codex's and gtok in gemini-cli's.
        s_.manager.answer("POST", std::string(kPrefix) + "/devices/dev-1/otlp-tokens",
                          Reply::json(200, {{"endpoint", "https://otel.example.com"},
                                            {"tokens", Json::array({
                                                           {{"source", "claude_code.otel"}, {"token", "ctok"}, {"expiresAt", expiry}},
                                                           {{"source", "codex.otel"}, {"token", "xtok"}, {"expiresAt", expiry}},
                                                           {{"source", "gemini_cli.otel"}, {"token", "gtok"}, {"expiresAt", expiry}},
                                                       })}}));
        s_.manager.answer("GET", std::string(kPrefix) + "/policy", Reply::json(200, policy_json()));
        // An empty object is enough for the status report to count as accepted.
        s_.manager.answer("PUT", std::string(kPrefix) + "/devices/dev-1/status", Reply::json(200, Json::object()));
    }

    SyncResult run() {
        // A new client for each run, bound to the same app handle and its stored session.
        AppHandleManagerClient client(s_.app);
        return run_once(s_.app, client, paths_, device_);
    }

    std::string installation_id() {
        // The installation id the run stores; it must appear in the registration body.
        return s_.db().with_connection([](Connection& c) { return store::load_or_create_device(c)->installation_id; });
    }

    std::vector<fs::path> backups() const {
        // A backup is any file under the home whose name contains ".bak.".
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            if (entry.path().filename().string().find(".bak.") != std::string::npos) out.push_back(entry.path());
        }
        return out;
    }

    // The proof's "iat", which must lie within the test's own run.
    std::int64_t issued_at(const std::string& proof) const {
        // A proof has three dot-separated parts. The claims are the Base64url middle part between
        // the first and last dot. If decoding or parsing fails, iat becomes 0, and the lower-bound
        // check then fails.
        const auto dot = proof.find('.');
        const auto claims = json::parse(
            common::encoding::base64url_decode(proof.substr(dot + 1, proof.rfind('.') - dot - 1)).value_or("{}"));
        const std::int64_t iat = claims && (*claims).contains("iat") ? (*claims)["iat"].get<std::int64_t>() : 0;
        // The bounds come from the real clock, not the fake one.
        EXPECT_GE(iat, started_);
        EXPECT_LE(iat, common::time::unix_seconds(common::time::system_clock().now()));
        return iat;
    }

    // Every DPoP proof checked independently with node's own crypto.
    void verify_proofs(const std::vector<test::RecordedRequest>& requests) {
        // Builds one case per request: its proof (empty if it has none), method, full URL, access
        // token and its own iat as the time to check against. The node script exits with 0 only if
        // every case passes.
        Json input = Json::array();
        for (const auto& r : requests) {
            const std::string proof = r.header("DPoP").value_or("");
            input.push_back({{"proof", proof},
                             {"method", r.method},
                             {"htu", s_.manager.url(r.path)},
                             {"token", std::string(test::ManagerSession::kAccessToken)},
                             {"now", issued_at(proof)}});
        }
        test_support::ScopedTempDir dir;
        // The cases are written into a temporary directory that is removed when the method
        // returns.
        std::ofstream(dir / "cases.json") << input.dump();
        const auto result = test_support::run_program(
            "/usr/bin/node", {std::string(HALVIX_TESTS_DIR) + "/support/verify_dpop.mjs", (dir / "cases.json").string()});
        EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    }

    ScopedEnv tz_{"TZ", std::string("UTC")};
    TempDir dir_;
    fs::path home_ = dir_ / "home";
    ScopedEnv home_env_{"HOME", home_.string()};
    // PATH names a directory under the temporary dir, so no program installed on the machine is
    // found.
    ScopedEnv path_env_{"PATH", (dir_ / "bin").string()};
    // Gives the variable no value, so no system-wide gemini settings file is read.
    ScopedEnv gemini_env_{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};
    platform::paths::ScopedSystemRoot system_root_{dir_ / "system"};
    // Declared before clock_ so that it is set first; the fake clock starts at this same second.
    std::int64_t started_ = common::time::unix_seconds(common::time::system_clock().now());
    common::time::FakeClock clock_{common::time::from_unix_seconds(started_)};
    // Built after the environment members above, so it sees the temporary HOME and system root.
    test::ManagerSession s_;
    tool_config::ToolPaths paths_;
    // These values reappear in the registration body: name, osVersion and appVersion.
    DeviceInfo device_{"Hanako の Mac", "12", "1.4.0", std::nullopt};
};

TEST_F(DeviceSyncRun, HappyPathSendsTheExactRequestsAndWritesTheThreeTools) {
    answer_happy_path();
    auto status = run();
    ASSERT_TRUE(status.has_value()) << status.error();
    const std::string now = common::time::format_rfc3339(clock_.now());

    const auto requests = s_.manager.requests();
    // Registration, tokens, policy and status report, in this order and nothing else.
    ASSERT_EQ(requests.size(), 4U);
    const std::vector<std::pair<std::string, std::string>> expected_routes = {
        {"POST", "/api/desktop/v1/devices"},
        {"POST", "/api/desktop/v1/devices/dev-1/otlp-tokens"},
        {"GET", "/api/desktop/v1/policy"},
        {"PUT", "/api/desktop/v1/devices/dev-1/status"},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, expected_routes[i].first);
        EXPECT_EQ(requests[i].target, expected_routes[i].second);
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + std::string(test::ManagerSession::kAccessToken));
        // Only the policy request, index 2, carries the device id header.
        EXPECT_EQ(requests[i].header("X-Halvix-Device-Id").has_value(), i == 2);
    }
    EXPECT_EQ(requests[2].header("X-Halvix-Device-Id"), "dev-1");
    verify_proofs(requests);
    // Keys are in alphabetical order, and the platform is "macos".
    EXPECT_EQ(requests[0].body, R"({"appVersion":"1.4.0","installationId":")" + installation_id() +
                                    R"(","name":"Hanako の Mac","osVersion":"12","platform":"macos"})");
    // The token request has no body.
    EXPECT_EQ(requests[1].body, "");
    // Every observedAt is the fake clock's now. Only gemini-cli is reported as "configured" in the
    // body, even though the result below reports all three tools as Configured.
    EXPECT_EQ(requests[3].body,
              R"({"appVersion":"1.4.0","cowork":{"contentCapture":null,"installed":false},"policyVersion":"v7",)"
              R"("tools":{"claude-code":{"observedAt":")" + now + R"(","state":"notDetected"},)"
              R"("codex":{"observedAt":")" + now + R"(","state":"notDetected"},)"
              R"("gemini-cli":{"observedAt":")" + now + R"(","state":"configured"}}})");

    // The policy's env is merged in with the claude-code token header. The resource attributes are
    // extended with the device id and app version. The user's "model" key is kept.
    EXPECT_EQ(read_file(home_ / ".claude" / "settings.json"),
              "{\n  \"env\": {\n    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\",\n"
              "    \"OTEL_EXPORTER_OTLP_ENDPOINT\": \"https://otel.example.com\",\n"
              "    \"OTEL_EXPORTER_OTLP_HEADERS\": \"Authorization=Bearer ctok\",\n"
              "    \"OTEL_RESOURCE_ATTRIBUTES\": \"team=a,halvix.device.id=dev-1,halvix.app.version=1.4.0\"\n"
              "  },\n  \"model\": \"opus\"\n}\n");
    // The user's line and its comment are kept, and the policy's keys follow as TOML tables. The
    // header carries the codex token.
    EXPECT_EQ(read_file(home_ / ".codex" / "config.toml"),
              "model = \"o3\"  # mine\n\n[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\n"
              "endpoint = \"https://otel.example.com/v1/logs\"\nheaders = { Authorization = \"Bearer xtok\" }\n"
              "protocol = \"binary\"\n");
    EXPECT_EQ(read_file(home_ / ".gemini" / "settings.json"),
              "{\n  \"telemetry\": {\n    \"enabled\": true,\n    \"otlpEndpoint\": \"https://otel.example.com\",\n"
              "    \"otlpHeaders\": {\n      \"Authorization\": \"Bearer gtok\"\n    }\n  },\n"
              "  \"theme\": \"dark\"\n}\n");

    EXPECT_EQ(status->state, SyncState::Ready);
    EXPECT_EQ(status->organization_name, "Acme");
    EXPECT_EQ(status->last_checked_at, now);
    // The policy's "userCanQuit": false is carried into the result.
    EXPECT_EQ(status->desktop, tool_config::DesktopBehavior{false});
    EXPECT_EQ(status->tools.size(), 3U);
    for (const auto& [tool, report] : status->tools) EXPECT_EQ(report.state, ToolState::Configured) << to_text(tool);
    EXPECT_EQ(status->cowork_content_capture,
              (std::vector<tool_config::ContentCapture>{tool_config::ContentCapture::UserPrompts}));

    // The same policy again: nothing is written, no backup is made, no new
    // registration and no new tokens.
    const auto stamps = std::vector{fs::last_write_time(home_ / ".claude" / "settings.json"),
                                    fs::last_write_time(home_ / ".codex" / "config.toml"),
                                    fs::last_write_time(home_ / ".gemini" / "settings.json")};
    const auto backups_before = backups();
    s_.manager.clear_requests();
    // Five minutes later, the second run sends only the policy and status requests. The
    // registration and tokens from the first run are reused.
    clock_.advance(std::chrono::minutes(5));
    auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->state, SyncState::Ready);
    const auto second = s_.manager.requests();
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].target, "/api/desktop/v1/policy");
    EXPECT_EQ(second[1].target, "/api/desktop/v1/devices/dev-1/status");
    // Equal times mean none of the three files was rewritten.
    EXPECT_EQ(stamps, (std::vector{fs::last_write_time(home_ / ".claude" / "settings.json"),
                                   fs::last_write_time(home_ / ".codex" / "config.toml"),
                                   fs::last_write_time(home_ / ".gemini" / "settings.json")}));
    EXPECT_EQ(backups(), backups_before);
}

// One row per reply of the manager that stops the run: the state stored, its
// detail and how many registrations the run made.
TEST_F(DeviceSyncRun, StopsFromTheManagersRepliesAsOneTable) {
    // One stopping reply. registrations is the number of requests to the registration route; 2
    // means the run registered again before it gave up.
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        Reply reply;
        SyncState state;
        std::optional<std::string> detail;
        std::size_t registrations;
    };
    const std::string policy = std::string(kPrefix) + "/policy";
    const std::string devices = std::string(kPrefix) + "/devices";
    const std::vector<Case> cases = {
        {"404 without code on registration", "POST", devices, Reply::json(404, nullptr), SyncState::ManagerOutdated,
         "管理画面の更新が必要です", 1},
        {"403 DEVICE_REVOKED on the policy", "GET", policy, Reply::json(403, {{"code", "DEVICE_REVOKED"}}),
         SyncState::Revoked, "この端末は管理者が止めています", 1},
        {"401 DEVICE_KEY_MISMATCH twice", "GET", policy, Reply::json(401, {{"code", "DEVICE_KEY_MISMATCH"}}),
         SyncState::Error, "端末を登録し直せませんでした", 2},
        {"409 DEVICE_REPLACED twice", "GET", policy, Reply::json(409, {{"code", "DEVICE_REPLACED"}}),
         SyncState::Error, "端末を登録し直せませんでした", 2},
        {"500 on the status report", "PUT", std::string(kPrefix) + "/devices/dev-1/status",
         Reply::json(500, Json::object()), SyncState::Error, "管理画面への要求に失敗しました（HTTP 500）", 1},
        {"401 SESSION_REVOKED on the policy", "GET", policy, Reply::json(401, {{"code", "SESSION_REVOKED"}}),
         SyncState::SignedOut, std::nullopt, 1},
    };
    // Each case starts from scratch: the registration and sync rows are deleted, and the access
    // token is stored again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_.manager.clear_requests();
        s_.db().with_connection([](Connection& conn) {
            ASSERT_TRUE(store::forget_registration(conn));
            ASSERT_TRUE(conn.execute("DELETE FROM desktop_device_sync"));
        });
        s_.store_session(std::string(test::ManagerSession::kAccessToken));
        answer_happy_path();
        // Given after the happy path, this reply is the one for this case's route; all other
        // routes still answer as on the happy path.
        s_.manager.answer(c.method, c.path, c.reply);
        // Only the SignedOut case may raise an "auth-session-expired" event, and it raises exactly
        // one.
        const std::size_t expired_before = s_.event_count("auth-session-expired");
        auto status = run();
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(status->state, c.state);
        EXPECT_EQ(status->detail, c.detail);
        EXPECT_EQ(s_.manager.requests_to(devices).size(), c.registrations);
        EXPECT_EQ(s_.event_count("auth-session-expired") - expired_before,
                  c.state == SyncState::SignedOut ? 1U : 0U);
    }
}

}  // namespace
}  // namespace halvix::application::device_sync
