/*
 * Shared gtest fixture for end-to-end run_once tests. SetUp connects the app to the fake clock and
 * the organization profile on the fake manager. It writes the user's tool settings and the system
 * identification files, then detects ToolPaths once. Helpers script the manager's happy-path
 * replies and run one sync per call. Other helpers read back the device row, the saved record, the
 * tool files and any backups, and check each DPoP proof with an external node script.
 */
#pragma once
// A signed-in application running device syncs end to end: a temporary HOME
// with the user's own settings for the three tools, a system root with this
// machine's identification files, a real database file, the fake manager over
// HTTPS and the credential store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/manager_sync/device_sync/run.hpp"
#include "application/tool_config/policy.hpp"
#include "common/encoding.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"
#include "platform/paths.hpp"
#include "support/manager_session.hpp"
#include "support/policy_sample.hpp"
#include "support/run_executable.hpp"
#include "../../tool_config/test_support.hpp"

namespace halvix::application::manager_sync::device_sync::run_test {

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

// Every manager route used here sits under this prefix.
inline constexpr std::string_view kPrefix = "/api/desktop/v1";

// The user's own settings before any sync.
inline constexpr std::string_view kClaudeSettings = "{\n  \"model\": \"opus\"\n}\n";
inline constexpr std::string_view kCodexConfig = "model = \"o3\"  # mine\n";
inline constexpr std::string_view kGeminiSettings = "{\n  \"theme\": \"dark\"\n}\n";

// route() joins the prefix and a path, so route("/policy") becomes /api/desktop/v1/policy.
inline std::string route(std::string_view path) { return std::string(kPrefix) + std::string(path); }

using halvix::test_support::policy_json;

class RunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is attached before any sync, so stored timestamps and expiry() both derive
        // from clock_.
        s_.app.clock = &clock_;
        s_.set_setting("activeProfile", "organization");
        // The organization profile names the fake manager's URL, which is where the sync's
        // requests go.
        s_.set_setting("organizationProfile",
                       Json{{"managerUrl", s_.manager.url()}, {"connectedAt", "2026-01-01T00:00:00Z"}}.dump());
        write_file(home_ / ".claude" / "settings.json", std::string(kClaudeSettings));
        write_file(home_ / ".codex" / "config.toml", std::string(kCodexConfig));
        write_file(home_ / ".gemini" / "settings.json", std::string(kGeminiSettings));
        write_file(dir_ / "system" / "etc" / "os-release",
                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
        write_file(dir_ / "system" / "etc" / "machine-info", "PRETTY_HOSTNAME=\"Hanako の Mac\"\n");
        write_file(dir_ / "system" / "etc" / "machine-id", "0123456789abcdef0123456789abcdef\n");
        // Paths are detected only after the tool files and environment members exist, and are
        // reused by every run().
        auto paths = tool_config::ToolPaths::detect();
        ASSERT_TRUE(paths.has_value()) << paths.error();
        paths_ = *paths;
    }

    // Tokens expire 30 days after the fake clock's time, so they stay well clear of the three-day
    // rotation threshold.
    std::string expiry() const { return common::time::format_rfc3339(clock_.now() + std::chrono::hours(24 * 30)); }

    // token() builds one entry of the token reply, with its source, token value and expiresAt.
    static Json token(std::string_view source, std::string_view value, const std::string& expires_at) {
        return {{"source", source}, {"token", value}, {"expiresAt", expires_at}};
    }

    // Registration, tokens for the three tools, the policy and the status report.
    void answer_happy_path() {
        // Registration returns dev-1, the ID that the token and status routes below expect in
        // their paths.
        s_.manager.answer("POST", route("/devices"),
                          Reply::json(200, {{"deviceId", "dev-1"},
                                            {"organizationId", "org-1"},
                                            {"organizationName", "Acme"},
                                            {"ownerEmail", "hanako@acme.example"}}));
        s_.manager.answer("POST", route("/devices/dev-1/otlp-tokens"),
                          Reply::json(200, {{"endpoint", "https://otel.example.com"},
                                            {"tokens", Json::array({token("claude_code.otel", "ctok", expiry()),
                                                                    token("codex.otel", "xtok", expiry()),
                                                                    token("gemini_cli.otel", "gtok", expiry())})}}));
        s_.manager.answer("GET", route("/policy"), Reply::json(200, policy_json()));
        s_.manager.answer("PUT", route("/devices/dev-1/status"), Reply::json(200, Json::object()));
    }

    // Each call builds a fresh client over the same app and runs one sync with the detected paths
    // and the fixed device.
    SyncResult run() {
        AppHandleManagerClient client(s_.app);
        return run_once(s_.app, client, paths_, device_);
    }

    std::string installation_id() {
        // load_or_create_device creates the row if no sync has yet created it.
        return s_.db().with_connection([](Connection& c) { return store::load_or_create_device(c)->installation_id; });
    }

    store::DeviceRow device_row() {
        return s_.db().with_connection([](Connection& c) {
            auto row = store::load_or_create_device(c);
            EXPECT_TRUE(row.has_value()) << row.error();
            // On error the failure is recorded and an empty row is returned, so the calling test
            // can continue.
            return row ? *row : store::DeviceRow{};
        });
    }

    std::optional<SyncRecord> stored_record() {
        return s_.db().with_connection([](Connection& c) {
            auto r = load_record(c);
            EXPECT_TRUE(r.has_value()) << r.error();
            // A load error is recorded and treated as no stored record.
            return r ? *r : std::nullopt;
        });
    }

    // The three tools' settings files as they are now.
    std::vector<std::string> tool_files() const {
        return {read_file(home_ / ".claude" / "settings.json"), read_file(home_ / ".codex" / "config.toml"),
                read_file(home_ / ".gemini" / "settings.json")};
    }
    static std::vector<std::string> original_tool_files() {
        return {std::string(kClaudeSettings), std::string(kCodexConfig), std::string(kGeminiSettings)};
    }

    // A backup is any file under HOME whose name contains ".bak.".
    std::vector<fs::path> backups() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::recursive_directory_iterator(home_)) {
            if (entry.path().filename().string().find(".bak.") != std::string::npos) out.push_back(entry.path());
        }
        return out;
    }

    // The proof's "iat", which must lie within the test's own run.
    std::int64_t issued_at(const std::string& proof) const {
        // The claims segment lies between the first and last dots. Failed decoding or a missing
        // "iat" gives 0, which fails the lower-bound check.
        const auto dot = proof.find('.');
        const auto claims = json::parse(
            common::encoding::base64url_decode(proof.substr(dot + 1, proof.rfind('.') - dot - 1)).value_or("{}"));
        const std::int64_t iat = claims && (*claims).contains("iat") ? (*claims)["iat"].get<std::int64_t>() : 0;
        EXPECT_GE(iat, started_);
        EXPECT_LE(iat, common::time::unix_seconds(common::time::system_clock().now()));
        return iat;
    }

    // Every DPoP proof checked independently with node's own crypto.
    void verify_proofs(const std::vector<test::RecordedRequest>& requests) {
        // Each case gives the node script the proof, the request method, the full URL of the
        // request path, the session's access token and the proof's own iat as "now".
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
        std::ofstream(dir / "cases.json") << input.dump();
        const auto result = test_support::run_program(
            "/usr/bin/node", {std::string(HALVIX_TESTS_DIR) + "/support/verify_dpop.mjs", (dir / "cases.json").string()});
        EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
    }

    // Members are initialised in declaration order, so TZ, HOME, PATH and the system root are set
    // before s_ is constructed and restored only after s_ is destroyed.
    ScopedEnv tz_{"TZ", std::string("UTC")};
    TempDir dir_;
    fs::path home_ = dir_ / "home";
    ScopedEnv home_env_{"HOME", home_.string()};
    ScopedEnv data_home_env_{"XDG_DATA_HOME", std::nullopt};
    // PATH holds only dir_/bin.
    ScopedEnv path_env_{"PATH", (dir_ / "bin").string()};
    ScopedEnv gemini_env_{"GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt};
    platform::paths::ScopedSystemRoot system_root_{dir_ / "system"};
    // started_ comes from the real clock. The fake clock starts at this value, and issued_at uses
    // it as the lowest accepted iat.
    std::int64_t started_ = common::time::unix_seconds(common::time::system_clock().now());
    common::time::FakeClock clock_{common::time::from_unix_seconds(started_)};
    test::ManagerSession s_;
    tool_config::ToolPaths paths_;
    // The device has no machine ID.
    DeviceInfo device_{"Hanako の Mac", "12", "1.4.0", std::nullopt};
};

}  // namespace halvix::application::manager_sync::device_sync::run_test
