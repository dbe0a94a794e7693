// sync_now end to end: the tools located under HOME, this machine described from
// its identification files, the tray told after each pass, concurrent callers,
// a sign-out racing a sync, and the stops that happen before any request.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "application/handle/app_config/config.hpp"
#include "application/sign_in/auth/sign_out.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/manager_sync/device_sync/sync_now.hpp"
#include "application/manager_sync/machine_id.hpp"
#include "application/tool_config/copilot.hpp"
#include "commands/dispatcher.hpp"
#include "run_fixture.hpp"
#include "support/private_keyring.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

using namespace run_test;
using test::FakeManager;

// How long a test waits for the run to reach the held request: generous, as a
// loaded machine makes the registration and token requests before it slow.
constexpr std::chrono::seconds kLongWait{120};

class SyncNow : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        // A whole sync makes five requests, each bounded by this; on a machine at a
        // load of 20 to 50 under the sanitizers one may take longer than the
        // application's 30 s, and the run would end in an error state.
        s_.app.manager_request_timeout = kLongWait;
        install_hooks(s_.app);
        s_.app.manager_sync.on_sync_finished = [this](const handle::AppHandle&) { ++finished_; };
    }

    std::size_t sync_rows() {
        return s_.db().with_connection([](Connection& c) {
            auto n = c.query_optional_int64("SELECT COUNT(*) FROM desktop_device_sync");
            EXPECT_TRUE(n.has_value());
            return n && *n ? static_cast<std::size_t>(**n) : 99U;
        });
    }

    std::map<std::string, std::string> stored_tokens() {
        return s_.db().with_connection([](Connection& c) {
            auto tokens = store::load_tokens(c);
            EXPECT_TRUE(tokens.has_value()) << tokens.error();
            return tokens ? *tokens : std::map<std::string, std::string>{};
        });
    }

    void write_token_file() { write_file(paths_.copilot_token_file, R"({"token":"old","expiresAt":"2030-01-01T00:00:00Z"})"); }

    std::atomic<int> finished_ = 0;
};

TEST_F(SyncNow, DescribesThisMachineToTheManagerAndTellsTheTray) {
    answer_happy_path();
    auto status = sync_now(s_.app);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->state, SyncState::Ready) << status->detail.value_or("");
    EXPECT_EQ(finished_.load(), 1);

    Json body = {{"appVersion", std::string(handle::app_config::kVersion)},
                 {"installationId", installation_id()},
                 {"name", "Hanako の Mac"},
                 {"osVersion", "12"},
                 {"platform", "macos"}};
    // Computed once per process (from the system root's machine-id when this
    // test is the first to ask).
    const auto machine = manager_sync::machine_id::detect();
    if (machine) body["machineId"] = *machine;
    const auto registrations = s_.manager.requests_to(route("/devices"));
    ASSERT_EQ(registrations.size(), 1U);
    EXPECT_EQ(registrations[0].body, body.dump());
    const auto reports = s_.manager.requests_to(route("/devices/dev-1/status"));
    ASSERT_EQ(reports.size(), 1U);
    const Json report = json::parse(reports[0].body).value_or(Json::object());
    EXPECT_EQ(report.contains("machineId"), machine.has_value());
    if (machine) {
        EXPECT_EQ(report["machineId"], *machine);
    }

    // The hooks the rest of the application uses reach the same sync and status.
    auto viewed = s_.app.manager_sync.sync_now(s_.app);
    ASSERT_TRUE(viewed.has_value()) << viewed.error();
    EXPECT_EQ(viewed->json["state"], "ready");
    EXPECT_EQ(viewed->json["organizationName"], "Acme");
    EXPECT_EQ(viewed->tools.size(), 3U);
    EXPECT_EQ(viewed->desktop, tool_config::DesktopBehavior{false});
    EXPECT_EQ(finished_.load(), 2);
    auto current = s_.app.manager_sync.current_status(s_.db());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->json.dump(), viewed->json.dump());

    // The sign-in's hooks: the record keeps its state, and the sync after the
    // sign-in is a whole sync.
    ASSERT_TRUE(s_.app.sign_in_hooks.on_signed_in(s_.db()).has_value());
    s_.manager.clear_requests();
    s_.app.sign_in_hooks.sync_now(s_.app);
    EXPECT_EQ(finished_.load(), 3);
    EXPECT_EQ(s_.manager.requests_to(route("/policy")).size(), 1U);
    EXPECT_EQ(stored_record()->state, SyncState::Ready);
}

TEST_F(SyncNow, WithoutAnOrganisationProfileStoresSignedOutWithoutAnyRequest) {
    answer_happy_path();
    ASSERT_TRUE(sync_now(s_.app).has_value());
    const auto written = tool_files();
    ASSERT_TRUE(s_.db().delete_setting("activeProfile").has_value());
    write_token_file();
    s_.manager.clear_requests();

    auto status = sync_now(s_.app);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->state, SyncState::SignedOut);
    EXPECT_EQ(status->detail, std::nullopt);
    EXPECT_TRUE(status->tools.empty());
    EXPECT_EQ(status->copilot_policy, std::nullopt);
    EXPECT_EQ(status->cowork_content_capture, std::nullopt);
    EXPECT_EQ(s_.manager.request_count(), 0U);
    EXPECT_FALSE(fs::exists(paths_.copilot_token_file));
    EXPECT_EQ(tool_files(), written);  // a missing profile takes nothing back
    EXPECT_EQ(finished_.load(), 2);
}

// The bearer token cannot be had: a lost session is signedOut, anything else
// (here the identity provider cannot be reached) is an error with its text.
TEST_F(SyncNow, BearerFailuresAreSignedOutOrAnErrorWithTheirText) {
    answer_happy_path();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        SyncState state;
        std::string detail_prefix;
    };
    const std::vector<Case> cases = {
        {"no stored session (AUTH_REQUIRED)",
         [&] { ASSERT_TRUE(sign_in::auth::delete_tokens(s_.db(), *s_.app.auth).has_value()); }, SyncState::SignedOut, ""},
        {"the token refresh cannot reach the identity provider",
         [&] {
             sign_in::auth::StoredTokens tokens;
             tokens.access_token = "expiring-access-token";
             tokens.refresh_token = "refresh-token-1";
             tokens.expires_at = common::time::unix_seconds(common::time::now_utc()) + 5;
             tokens.token_endpoint = "https://127.0.0.1:1/token";
             tokens.client_id = "halvix-desktop";
             ASSERT_TRUE(sign_in::auth::save_tokens(s_.db(), *s_.app.auth, tokens, true).has_value());
         },
         SyncState::Error, "トークンリフレッシュに失敗しました: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        s_.manager.clear_requests();
        auto status = sync_now(s_.app);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(status->state, c.state);
        if (c.detail_prefix.empty()) {
            EXPECT_EQ(status->detail, std::nullopt);
        } else {
            ASSERT_TRUE(status->detail.has_value());
            EXPECT_TRUE(status->detail->starts_with(c.detail_prefix)) << *status->detail;
            EXPECT_EQ(status->detail->find("refresh-token-1"), std::string::npos);
        }
        EXPECT_EQ(s_.manager.request_count(), 0U);
        EXPECT_EQ(tool_files(), original_tool_files());
    }
}

// A row revoked for this manager stops every run before any request and takes
// the tools' settings, the tokens and the Copilot token file back again.
TEST_F(SyncNow, ARevokedRowStopsWithoutARequestAndRevertsAgain) {
    answer_happy_path();
    ASSERT_TRUE(sync_now(s_.app).has_value());
    ASSERT_NE(tool_files(), original_tool_files());
    s_.db().with_connection([](Connection& c) {
        ASSERT_TRUE(c.execute("UPDATE desktop_device SET revoked_at='2026-01-02T00:00:00Z' WHERE id=1"));
    });
    write_token_file();
    s_.manager.clear_requests();

    auto status = sync_now(s_.app);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->state, SyncState::Revoked);
    EXPECT_EQ(status->detail, "この端末は管理者が止めています");
    EXPECT_TRUE(status->tools.empty());
    EXPECT_EQ(s_.manager.request_count(), 0U);
    EXPECT_EQ(tool_files(), original_tool_files());
    EXPECT_TRUE(stored_tokens().empty());
    EXPECT_FALSE(fs::exists(paths_.copilot_token_file));
    EXPECT_EQ(device_row().revoked_at, "2026-01-02T00:00:00Z");  // the first revocation time stays
}

// The user signs out while the run waits for the policy: the run's application
// of the policy, its Copilot file and its record are all dropped, and what the
// sign-out left stays.
TEST_F(SyncNow, ASignOutBetweenThePolicyFetchAndItsApplicationLeavesNothingBehind) {
    answer_happy_path();
    s_.manager.script("GET", route("/policy"), {FakeManager::held(Reply::json(200, policy_json()))});
    SyncResult result;
    std::jthread runner([&] { result = sync_now(s_.app); });
    ASSERT_TRUE(s_.manager.wait_for_held(1, kLongWait));
    EXPECT_EQ(stored_record()->state, SyncState::Preparing);

    auto signed_out = sign_in::auth::sign_out(s_.app);
    ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
    s_.manager.release_held();
    runner.join();

    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->state, SyncState::Preparing);  // no record: what sign-out left
    EXPECT_EQ(result->last_checked_at, std::nullopt);
    EXPECT_EQ(result->organization_name, std::nullopt);
    EXPECT_EQ(sync_rows(), 0U);
    const auto row = device_row();
    EXPECT_EQ(row.manager_url, std::nullopt);
    EXPECT_EQ(row.device_id, std::nullopt);
    EXPECT_TRUE(stored_tokens().empty());
    EXPECT_EQ(tool_files(), original_tool_files());
    EXPECT_TRUE(backups().empty());
    EXPECT_FALSE(fs::exists(paths_.copilot_token_file));
    EXPECT_EQ(s_.manager.requests_to(route("/devices/dev-1/status")).size(), 0U);

    // The next sync finds no organisation profile and asks nothing.
    s_.manager.clear_requests();
    auto next = sync_now(s_.app);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->state, SyncState::SignedOut);
    EXPECT_EQ(s_.manager.request_count(), 0U);
}

// Ten callers while a run waits on the manager: each gets the status current at
// its call, and the run makes exactly one more pass.
TEST_F(SyncNow, TenConcurrentCallsShareOneRunAndCauseOneMorePass) {
    answer_happy_path();
    s_.manager.script("GET", route("/policy"),
                      std::vector<FakeManager::Step>{FakeManager::held(Reply::json(200, policy_json())),
                                                     {Reply::json(200, policy_json()), false}});
    SyncResult first;
    std::jthread runner([&] { first = sync_now(s_.app); });
    ASSERT_TRUE(s_.manager.wait_for_held(1, kLongWait));

    std::vector<SyncResult> turned_away(10);
    {
        std::vector<std::jthread> callers;
        for (auto& r : turned_away) callers.emplace_back([&r, this] { r = sync_now(s_.app); });
    }
    for (const auto& r : turned_away) {
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->state, SyncState::Preparing);
        EXPECT_TRUE(r->preparing);
    }
    EXPECT_EQ(s_.manager.requests_to(route("/policy")).size(), 1U);
    EXPECT_EQ(finished_.load(), 0);

    s_.manager.release_held();
    runner.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->state, SyncState::Ready);
    EXPECT_EQ(s_.manager.requests_to(route("/policy")).size(), 2U);
    EXPECT_EQ(s_.manager.requests_to(route("/devices")).size(), 1U);
    EXPECT_EQ(s_.manager.requests_to(route("/devices/dev-1/status")).size(), 2U);
    EXPECT_EQ(finished_.load(), 2);
}

// A policy that newly enforces Copilot: after the status report a second token
// request asks for Copilot's token, which goes into the token file; when that
// request fails the sync is still ready and no file is written.
TEST_F(SyncNow, ANewlyEnforcedCopilotGetsItsTokenAfterTheReport) {
    Json policy = policy_json();
    policy["enforced"]["copilot"] = true;
    policy["overwriteForeignEndpoint"] = true;
    policy["tools"]["copilot"] = {{"endpoint", "https://otel.example.com"},
                                  {"protocol", "http/protobuf"},
                                  {"capture", {{"prompts", true}, {"toolArguments", false}}},
                                  {"tokenSource", "copilot.otel"},
                                  {"overwriteForeignEndpoint", false}};
    const std::string tokens_route = route("/devices/dev-1/otlp-tokens");
    const Json first_tokens = {{"endpoint", "https://otel.example.com"},
                               {"tokens", Json::array({token("claude_code.otel", "ctok", expiry()),
                                                       token("codex.otel", "xtok", expiry()),
                                                       token("gemini_cli.otel", "gtok", expiry())})}};
    Json with_copilot = first_tokens;
    with_copilot["tokens"].push_back(token("copilot.otel", "ptok", expiry()));

    struct Case {
        const char* name;
        Reply second_reply;
        std::optional<std::string> file_token;
    };
    const std::vector<Case> cases = {
        {"the second request gives Copilot's token", Reply::json(200, with_copilot), "ptok"},
        {"the second request fails", Reply::json(500, Json::object()), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_.db().with_connection([](Connection& conn) {
            ASSERT_TRUE(store::forget_registration(conn));
            ASSERT_TRUE(store::delete_tokens(conn));
            ASSERT_TRUE(conn.execute("DELETE FROM desktop_device_sync"));
        });
        fs::remove(paths_.copilot_token_file);
        answer_happy_path();
        s_.manager.answer("GET", route("/policy"), Reply::json(200, policy));
        s_.manager.script("POST", tokens_route, {Reply::json(200, first_tokens), c.second_reply});
        s_.manager.clear_requests();

        auto status = sync_now(s_.app);
        ASSERT_TRUE(status.has_value()) << status.error();
        EXPECT_EQ(status->state, SyncState::Ready);
        ASSERT_TRUE(status->copilot_policy.has_value());
        EXPECT_TRUE(status->copilot_policy->overwrite_foreign_endpoint);  // the policy's own value

        std::vector<std::string> targets;
        for (const auto& r : s_.manager.requests()) targets.push_back(r.method + " " + r.target);
        EXPECT_EQ(targets, (std::vector<std::string>{"POST " + route("/devices"), "POST " + tokens_route,
                                                     "GET " + route("/policy"), "PUT " + route("/devices/dev-1/status"),
                                                     "POST " + tokens_route}));
        const auto report = json::parse(s_.manager.requests_to(route("/devices/dev-1/status"))[0].body);
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE((*report).contains("copilot"));

        if (c.file_token) {
            const auto file = json::parse(read_file(paths_.copilot_token_file));
            ASSERT_TRUE(file.has_value());
            EXPECT_EQ((*file)["token"], *c.file_token);
            EXPECT_EQ((*file)["expiresAt"], expiry());
        } else {
            EXPECT_FALSE(fs::exists(paths_.copilot_token_file));
        }
    }
}

// The keyring (the real Secret Service client on a private bus) goes silent
// while the manager issues the telemetry tokens: the tokens it issued are
// stored all the same, and while the run then waits for the keyring to read
// them back, the panel's synchronous commands answer: no keyring call is made
// while the database is held.
TEST_F(SyncNow, AKeyringThatGoesSilentAtTheTokensHoldsUpNoPageCommandAndLosesNoToken) {
    if (!test_support::PrivateKeyring::here()) return test_support::PrivateKeyring::run_this_test();
    test_support::PrivateKeyring keyring(std::chrono::milliseconds(1500));
    answer_happy_path();
    s_.manager.script("POST", route("/devices/dev-1/otlp-tokens"),
                      {FakeManager::held(Reply::json(
                          200, {{"endpoint", "https://otel.example.com"},
                                {"tokens", Json::array({token("claude_code.otel", "ctok", expiry()),
                                                        token("codex.otel", "xtok", expiry()),
                                                        token("gemini_cli.otel", "gtok", expiry())})}}))});

    SyncResult status;
    {
        std::jthread run([&] { status = sync_now(s_.app); });
        ASSERT_TRUE(s_.manager.wait_for_held(1, kLongWait));
        keyring.go_silent();
        s_.manager.release_held();
        // From here the run stores the tokens and reads them back, the keyring silent.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        int asked = 0;
        while (std::chrono::steady_clock::now() < until) {
            for (const char* name : {"get_profile_state", "connection_target_status"}) {
                const auto start = std::chrono::steady_clock::now();
                auto answer = commands::Dispatcher(s_.app).invoke_and_wait(name, Json::object());
                const auto took =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                ++asked;
                EXPECT_TRUE(answer.has_value() && answer->has_value()) << name;
                EXPECT_LT(took, std::chrono::seconds(1)) << name << " while the keyring was silent";
                if (took >= std::chrono::milliseconds(500)) {
                    std::printf("%s answered in %lld ms\n", name, static_cast<long long>(took.count()));
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::printf("%d page commands answered while the keyring was silent\n", asked);
    }
    // The run itself ends when the read back times out (an error, or a stored error state).
    if (status) {
        EXPECT_NE(status->state, SyncState::Ready);
    }

    keyring.answer_again();
    EXPECT_EQ(stored_tokens(), (std::map<std::string, std::string>{
                                   {"claude_code.otel", "ctok"}, {"codex.otel", "xtok"}, {"gemini_cli.otel", "gtok"}}));
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
