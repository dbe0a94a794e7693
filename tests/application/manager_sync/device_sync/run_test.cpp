// One device sync run end to end: a temporary HOME with the user's own settings
// for the three tools, a real database file, the fake manager over HTTPS and the
// real credential store.
#include "run_fixture.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

using namespace run_test;

// RunFixture supplies the helpers used unqualified below, such as run(), answer_happy_path(),
// read_file(), backups() and the fake clock; this alias adds nothing of its own.
class DeviceSyncRun : public RunFixture {};

// The first run must register, fetch tokens, fetch the policy and report status, in that order. A
// second run then meets the same policy and must change nothing on disk.
TEST_F(DeviceSyncRun, HappyPathSendsTheExactRequestsAndWritesTheThreeTools) {
    answer_happy_path();
    auto status = run();
    ASSERT_TRUE(status.has_value()) << status.error();
    // A run that reaches Ready carries no detail text; the stop cases in the next test are the
    // ones that set it.
    ASSERT_EQ(status->detail, std::nullopt);
    // The fake clock has not moved yet, so every timestamp the run stamped must equal this exact
    // RFC 3339 string.
    const std::string now = common::time::format_rfc3339(clock_.now());

    const auto requests = s_.manager.requests();
    // Four requests in all: registration, token issuance, policy and status report. The loop below
    // indexes expected_routes, so a different count would fail here first.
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
        // Only the policy GET at index 2 carries the device id header; the token and status routes
        // carry dev-1 in their path instead.
        EXPECT_EQ(requests[i].header("X-Halvix-Device-Id").has_value(), i == 2);
    }
    EXPECT_EQ(requests[2].header("X-Halvix-Device-Id"), "dev-1");
    verify_proofs(requests);
    EXPECT_EQ(requests[0].body, R"({"appVersion":"1.4.0","installationId":")" + installation_id() +
                                    R"(","name":"Hanako の Mac","osVersion":"12","platform":"macos"})");
    // The token request sends an empty body; the device is named only by the route.
    EXPECT_EQ(requests[1].body, "");
    // The report records a null contentCapture and an uninstalled cowork. Each tool's observedAt
    // is the same now, so every tool was observed within this single run.
    EXPECT_EQ(requests[3].body,
              R"({"appVersion":"1.4.0","cowork":{"contentCapture":null,"installed":false},"policyVersion":"v7",)"
              R"("tools":{"claude-code":{"observedAt":")" + now + R"(","state":"notDetected"},)"
              R"("codex":{"observedAt":")" + now + R"(","state":"notDetected"},)"
              R"("gemini-cli":{"observedAt":")" + now + R"(","state":"configured"}}})");

    // The user's own "model" key survives beside the merged env block. The issued ctok lands in
    // the headers, and the device id and app version are appended after the user's team=a
    // attribute.
    EXPECT_EQ(read_file(home_ / ".claude" / "settings.json"),
              "{\n  \"env\": {\n    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\",\n"
              "    \"OTEL_EXPORTER_OTLP_ENDPOINT\": \"https://otel.example.com\",\n"
              "    \"OTEL_EXPORTER_OTLP_HEADERS\": \"Authorization=Bearer ctok\",\n"
              "    \"OTEL_RESOURCE_ATTRIBUTES\": \"team=a,halvix.device.id=dev-1,halvix.app.version=1.4.0\"\n"
              "  },\n  \"model\": \"opus\"\n}\n");
    // The Codex TOML keeps the user's line with its trailing comment and their [otel] environment,
    // and adds the exporter table with xtok.
    EXPECT_EQ(read_file(home_ / ".codex" / "config.toml"),
              "model = \"o3\"  # mine\n\n[otel]\nenvironment = \"prod\"\n\n[otel.exporter.otlp-http]\n"
              "endpoint = \"https://otel.example.com/v1/logs\"\nheaders = { Authorization = \"Bearer xtok\" }\n"
              "protocol = \"binary\"\n");
    // Gemini's telemetry block with gtok sits beside the user's untouched theme key.
    EXPECT_EQ(read_file(home_ / ".gemini" / "settings.json"),
              "{\n  \"telemetry\": {\n    \"enabled\": true,\n    \"otlpEndpoint\": \"https://otel.example.com\",\n"
              "    \"otlpHeaders\": {\n      \"Authorization\": \"Bearer gtok\"\n    }\n  },\n"
              "  \"theme\": \"dark\"\n}\n");

    EXPECT_EQ(status->state, SyncState::Ready);
    EXPECT_EQ(status->organization_name, "Acme");
    EXPECT_EQ(status->last_checked_at, now);
    EXPECT_EQ(status->desktop, tool_config::DesktopBehavior{false});
    EXPECT_EQ(status->tools.size(), 3U);
    // The tool reports in the status are all Configured, which differs from the per-tool states
    // sent in the report above.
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
    clock_.advance(std::chrono::minutes(5));
    auto again = run();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->state, SyncState::Ready);
    const auto second = s_.manager.requests();
    // Only two requests are made, because the registration and tokens from the first run are
    // reused. No POST to devices or otlp-tokens is sent.
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].target, "/api/desktop/v1/policy");
    EXPECT_EQ(second[1].target, "/api/desktop/v1/devices/dev-1/status");
    EXPECT_EQ(stamps, (std::vector{fs::last_write_time(home_ / ".claude" / "settings.json"),
                                   fs::last_write_time(home_ / ".codex" / "config.toml"),
                                   fs::last_write_time(home_ / ".gemini" / "settings.json")}));
    EXPECT_EQ(backups(), backups_before);
}

// One row per reply of the manager that stops the run: the state stored, its
// detail and how many registrations the run made.
TEST_F(DeviceSyncRun, StopsFromTheManagersRepliesAsOneTable) {
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::vector<Reply> replies;  // in order; the last one repeats
        SyncState state;
        std::optional<std::string> detail;
        std::size_t registrations;
    };
    const std::string policy = route("/policy");
    const std::string devices = route("/devices");
    // The re-registration rows count every POST to devices. With 409 followed by a repeating 401,
    // the run registers three times: the initial registration, once after 409 and once after the
    // first 401. The second 401 then ends the run. The same code twice ends it after two
    // registrations.
    const std::vector<Case> cases = {
        {"404 without code on registration", "POST", devices, {Reply::json(404, nullptr)}, SyncState::ManagerOutdated,
         "管理画面の更新が必要です", 1},
        {"403 DEVICE_REVOKED on the policy", "GET", policy, {Reply::json(403, {{"code", "DEVICE_REVOKED"}})},
         SyncState::Revoked, "この端末は管理者が止めています", 1},
        {"401 DEVICE_KEY_MISMATCH twice", "GET", policy, {Reply::json(401, {{"code", "DEVICE_KEY_MISMATCH"}})},
         SyncState::Error, "端末を登録し直せませんでした", 2},
        {"409 DEVICE_REPLACED twice", "GET", policy, {Reply::json(409, {{"code", "DEVICE_REPLACED"}})},
         SyncState::Error, "端末を登録し直せませんでした", 2},
        {"409 DEVICE_REPLACED, then 401 DEVICE_KEY_MISMATCH: three attempts", "GET", policy,
         {Reply::json(409, {{"code", "DEVICE_REPLACED"}}), Reply::json(401, {{"code", "DEVICE_KEY_MISMATCH"}})},
         SyncState::Error, "端末を登録し直せませんでした", 3},
        {"500 on the status report", "PUT", route("/devices/dev-1/status"),
         {Reply::json(500, Json::object())}, SyncState::Error, "管理画面への要求に失敗しました（HTTP 500）", 1},
        {"401 SESSION_REVOKED on the policy", "GET", policy, {Reply::json(401, {{"code", "SESSION_REVOKED"}})},
         SyncState::SignedOut, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_.manager.clear_requests();
        // Each case starts with no registration and no sync row, so the registration count belongs
        // to that case alone. The session is stored again so that a case that ended signed out
        // does not leave the next case without one.
        s_.db().with_connection([](Connection& conn) {
            ASSERT_TRUE(store::forget_registration(conn));
            ASSERT_TRUE(conn.execute("DELETE FROM desktop_device_sync"));
        });
        s_.store_session(std::string(test::ManagerSession::kAccessToken));
        answer_happy_path();
        // The script is applied after the happy-path answers, so it overrides only the one route
        // under test.
        s_.manager.script(c.method, c.path, c.replies);
        // The event counter accumulates across the loop, so the difference is compared: one
        // auth-session-expired event for the SignedOut case, none for the others.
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
}  // namespace halvix::application::manager_sync::device_sync
