// The background schedulers and the recovery after resume on a fake clock:
// when each loop runs, what each outcome logs and refreshes, the session-expiry
// notice given once, and the recovery chain with its failures.
#include "application/desktop_runtime/schedulers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/sign_in/auth/state.hpp"
#include "common/json.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fake_sleeper.hpp"
#include "support/manager_session.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_runtime {
namespace {

using common::json::Json;
using namespace std::chrono_literals;

// The AuthRequired message handed to the session hook in the lost-session tests. The recovery test
// expects it verbatim after "auth: " in the returned failure list.
constexpr std::string_view kAuthRequired = "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";

using Scheduler = void (*)(const handle::AppHandle&, std::stop_token, const SchedulerEnvironment&);

// One parsed entry of app.log. The defaulted == compares level, message and context exactly, and
// operator<< lets gtest print both sides of a mismatch.
struct LogLine {
    std::string level;
    std::string message;
    // A line without context must therefore be expected with nullptr, as the success lines are.
    Json context;  // null when none

    friend bool operator==(const LogLine&, const LogLine&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
        return out << line.level << " " << line.message << " " << line.context.dump();
    }
};

// A signed-in application with a log of its own, a fake clock and recording
// operations whose results the tests set while the loop sleeps.
class Fixture {
public:
    // Points the app's log at a fresh directory so the tests read only lines written by this
    // fixture, and throws if the log can't be created. Each hook records its own name, then
    // returns the matching public member as it stands at call time. A test can therefore change a
    // result between runs while the loop sleeps.
    Fixture() {
        auto log = infrastructure::logging::LogState::create(logs_ / "logs");
        if (!log) throw std::runtime_error(log.error());
        s.app.log = std::make_shared<infrastructure::logging::LogState>(std::move(*log));
        // A raw pointer to the member sleeper, so the loop thread must finish before this Fixture
        // is destroyed.
        env.sleeper = &sleeper;
        env.hooks.sync_pending_audit_logs = [this](const handle::AppHandle&) {
            record("sync_pending_audit_logs");
            return audit;
        };
        env.hooks.device_sync_now = [this](const handle::AppHandle&) {
            record("device_sync_now");
            return device;
        };
        env.hooks.sync_manager_pii_policies = [this](const handle::AppHandle&) {
            record("sync_manager_pii_policies");
            return pii;
        };
        env.hooks.refresh_session_if_needed = [this](const handle::AppHandle&) {
            record("refresh_session_if_needed");
            return session;
        };
        env.hooks.refresh_due_tokens = [this](const handle::AppHandle&) {
            record("refresh_due_tokens");
            return connectors;
        };
        env.hooks.refresh_mcp_http_runtime = [this](const handle::AppHandle&) {
            record("refresh_mcp_http_runtime");
            return runtime;
        };
        // Both runtime refresh variants return the same runtime member, so one failure setting
        // covers whichever variant a step calls. They are recorded under different names, so the
        // tests can count each one separately.
        env.hooks.refresh_mcp_http_runtime_async = [this](const handle::AppHandle&) {
            record("refresh_mcp_http_runtime_async");
            return runtime;
        };
    }

    // The lambda captures this, so the Fixture must not move while the thread lives. Tests declare
    // the returned jthread after the Fixture; its destructor requests stop and joins first, ending
    // the loop before the hooks and sleeper it uses go away.
    std::jthread start(Scheduler scheduler) {
        return std::jthread([this, scheduler](std::stop_token stop) { scheduler(s.app, std::move(stop), env); });
    }

    // Copies under the mutex, because the loop thread may be appending through record at the same
    // moment.
    [[nodiscard]] std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    [[nodiscard]] std::size_t count(std::string_view name) const {
        const std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
    }

    // Rereads the whole app.log on each call and parses every line as JSON. An unparseable line
    // fails the test but is skipped, so the comparison still runs. If the file doesn't exist yet,
    // getline fails at once and the result is empty.
    [[nodiscard]] std::vector<LogLine> log_lines() const {
        std::vector<LogLine> lines;
        std::ifstream in(logs_ / "logs" / "app.log");
        for (std::string line; std::getline(in, line);) {
            auto value = common::json::parse(line);
            EXPECT_TRUE(value.has_value()) << line;
            if (value) lines.push_back({(*value)["level"], (*value)["message"], (*value)["context"]});
        }
        return lines;
    }

    // Returns -1 when the statement can't be prepared or yields no row. A result of 0 therefore
    // means the table exists and is empty, which is what the lost-session tests rely on.
    [[nodiscard]] std::int64_t auth_token_rows() {
        return s.db().with_connection([](infrastructure::sqlite::Connection& c) -> std::int64_t {
            auto stmt = c.prepare("SELECT COUNT(*) FROM auth_token");
            if (!stmt || !*stmt->step()) return -1;
            return stmt->column_int64(0);
        });
    }

    // The signed-in application, its database and the events it emits, which the tests read
    // through events and event_count.
    test::ManagerSession s;
    test::FakeSleeper sleeper;
    SchedulerEnvironment env;

    // With these defaults a run produces nothing to report. Audit synced and failed nothing,
    // device sync succeeds, no PII policy changed, the session isn't due and no connector token
    // changed. So an untouched fixture logs no line and triggers no runtime refresh.
    std::expected<Json, std::string> audit = Json{{"attempted", 0U}, {"failed", 0U}, {"skipped", 0U}, {"synced", 0U}};
    // A default-constructed expected<void> holds success, and so does runtime below.
    std::expected<void, std::string> device;
    std::expected<std::size_t, std::string> pii = 0;
    std::expected<bool, common::Error> session = false;
    std::expected<bool, std::string> connectors = false;
    std::expected<void, std::string> runtime;

private:
    void record(std::string name) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(name));
    }

    test_support::ScopedTempDir logs_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// ---- When the loops run ---------------------------------------------------------

struct LoopCase {
    // Used only for SCOPED_TRACE, so a failure names its loop.
    const char* name;
    Scheduler scheduler;
    // Zero means the loop runs once immediately and only then sleeps, so its first requested sleep
    // is already the period.
    std::chrono::seconds first_delay;
    std::chrono::seconds period;
    std::vector<std::string> run;  // the operations of one run, in order
};

// A run is treated as finished once the loop asks for its next sleep; calls are only inspected at
// those points. Advancing one second short of a delay must leave the call list unchanged, and the
// last second must add exactly one run. For session refresh the requested sleeps come out as {60,
// 60, 60, 60}, ending with 6 calls. For audit upload they are {900, 900, 900}, ending with 3
// calls.
TEST(Schedulers, EachLoopRunsFirstAfterItsDelayAndThenOnePeriodAfterEachRun) {
    const std::vector<LoopCase> cases = {
        {"audit upload", &start_audit_sync_scheduler, 0s, 900s, {"sync_pending_audit_logs"}},
        {"device sync", &start_device_sync_scheduler, 0s, 300s, {"device_sync_now"}},
        {"PII-policy sync", &start_pii_policy_sync_scheduler, 0s, 300s, {"sync_manager_pii_policies"}},
        {"session refresh", &start_auth_refresh_scheduler, 60s, 60s,
         {"refresh_session_if_needed", "refresh_due_tokens"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto loop = f.start(c.scheduler);
        // Counts the sleep requests awaited so far; the first one is the loop's initial wait or
        // its sleep after the immediate first run.
        std::size_t sleeps = 1;
        ASSERT_TRUE(f.sleeper.wait_for_sleeps(sleeps));
        std::vector<std::chrono::nanoseconds> expected_sleeps;
        if (c.first_delay > 0s) {
            // Nothing at start-up: the first run waits for its delay.
            EXPECT_TRUE(f.calls().empty());
            expected_sleeps.push_back(c.first_delay);
            f.sleeper.advance(c.first_delay - 1s);
            EXPECT_TRUE(f.calls().empty());
            f.sleeper.advance(1s);
            ASSERT_TRUE(f.sleeper.wait_for_sleeps(++sleeps));
        }
        EXPECT_EQ(f.calls(), c.run);
        expected_sleeps.push_back(c.period);
        for (std::size_t runs = 2; runs <= 3; ++runs) {
            f.sleeper.advance(c.period - 1s);
            // Each run adds run.size() calls, so after run 2 of session refresh this expects 2
            // calls, not 2 runs' worth of 4.
            EXPECT_EQ(f.calls().size(), (runs - 1) * c.run.size());
            f.sleeper.advance(1s);
            ASSERT_TRUE(f.sleeper.wait_for_sleeps(++sleeps));
            EXPECT_EQ(f.calls().size(), runs * c.run.size());
            expected_sleeps.push_back(c.period);
        }
        EXPECT_EQ(f.sleeper.requested(), expected_sleeps);
        // No loop runs anything else (the device sync is not part of any other).
        EXPECT_EQ(f.count("device_sync_now"), c.run[0] == "device_sync_now" ? 3U : 0U);
    }
}

// After one run the loop is asleep on the fake clock, which is never advanced. join can only
// return if the sleep observes the stop token, and the count staying at 1 shows that no further
// run slipped in.
TEST(Schedulers, AStopEndsALoopInTheMiddleOfItsSleep) {
    Fixture f;
    auto loop = f.start(&start_audit_sync_scheduler);
    ASSERT_TRUE(f.sleeper.wait_for_sleeps(1));
    loop.request_stop();
    loop.join();
    EXPECT_EQ(f.count("sync_pending_audit_logs"), 1U);
}

// With the hook emptied, the loop still completes its cycle and asks for a second sleep after
// 300s. No line is logged, so a missing hook is not treated as an error.
TEST(Schedulers, AnEmptyDeviceSyncHookSkipsTheRunsWithoutALogLine) {
    Fixture f;
    f.env.hooks.device_sync_now = nullptr;
    auto loop = f.start(&start_device_sync_scheduler);
    ASSERT_TRUE(f.sleeper.wait_for_sleeps(1));
    f.sleeper.advance(300s);
    ASSERT_TRUE(f.sleeper.wait_for_sleeps(2));
    EXPECT_TRUE(f.log_lines().empty());
}

// ---- What each outcome logs -------------------------------------------------------

enum class Run { Audit, Device, Pii, StartupPii, Auth };

// Drives exactly one run of the chosen operation. The start-up PII sync is a plain call. Session
// refresh first waits 60s, so the clock is advanced once and the second sleep marks the end of its
// run. The other loops run at once, so their first sleep marks the end. Each local jthread stops
// and joins on return, so the log is complete when the caller reads it.
void run_once(Fixture& f, Run run) {
    switch (run) {
        case Run::StartupPii:
            // A default-constructed stop_token never reports a stop, so the sync runs to
            // completion.
            sync_pii_policies_at_startup(f.s.app, {}, f.env);
            return;
        case Run::Auth: {
            auto loop = f.start(&start_auth_refresh_scheduler);
            // ASSERT_TRUE in a void helper returns only from run_once, and the caller's checks
            // still run.
            ASSERT_TRUE(f.sleeper.wait_for_sleeps(1));
            f.sleeper.advance(60s);
            ASSERT_TRUE(f.sleeper.wait_for_sleeps(2));
            return;
        }
        case Run::Audit:
        case Run::Device:
        case Run::Pii: {
            auto loop = f.start(run == Run::Audit    ? &start_audit_sync_scheduler
                                : run == Run::Device ? &start_device_sync_scheduler
                                                     : &start_pii_policy_sync_scheduler);
            ASSERT_TRUE(f.sleeper.wait_for_sleeps(1));
            return;
        }
    }
}

// lines is the whole expected log. async_refreshes and blocking_refreshes count calls to
// refresh_mcp_http_runtime_async and refresh_mcp_http_runtime; both default to zero.
struct OutcomeCase {
    const char* name;
    Run run;
    std::function<void(Fixture&)> arrange;
    std::vector<LogLine> lines;
    std::size_t async_refreshes = 0;
    std::size_t blocking_refreshes = 0;
};

// Builds the {"error": text} context that every failure line carries.
Json error(std::string_view text) { return Json{{"error", text}}; }

TEST(Schedulers, EachOutcomeLogsItsLineAndRefreshesTheRuntimeOnlyAfterAChange) {
    // Only a result with both synced and failed at zero is silent. A result missing synced, or
    // with a negative one, is still logged at info with the raw result as context.
    const Json nothing_done = {{"attempted", 0U}, {"failed", 0U}, {"skipped", 0U}, {"synced", 0U}};
    // synced is 0 but failed is 3, so this reports at warn as an incomplete upload rather than as
    // silent.
    const Json incomplete = {{"attempted", 3U}, {"errorCode", "HTTP_500"}, {"errorStatus", 500U},
                             {"failed", 3U},    {"skipped", 0U},          {"synced", 0U}};
    const Json done = {{"attempted", 5U}, {"failed", 0U}, {"skipped", 0U}, {"synced", 5U}};
    const Json no_synced = {{"attempted", 0U}, {"failed", 0U}};
    const Json negative_synced = {{"failed", 2}, {"synced", -1}};
    const std::vector<OutcomeCase> cases = {
        {"audit error", Run::Audit, [](Fixture& f) { f.audit = std::unexpected("disk I/O error"); },
         {{"warn", "Audit log synchronization failed", error("disk I/O error")}}},
        {"audit with nothing synced and nothing failed", Run::Audit, [&](Fixture& f) { f.audit = nothing_done; }, {}},
        {"audit with nothing synced and rows failed", Run::Audit, [&](Fixture& f) { f.audit = incomplete; },
         {{"warn", "Audit log synchronization did not complete", incomplete}}},
        {"audit with rows synced", Run::Audit, [&](Fixture& f) { f.audit = done; },
         {{"info", "Audit logs synchronized", done}}},
        {"audit result without synced", Run::Audit, [&](Fixture& f) { f.audit = no_synced; },
         {{"info", "Audit logs synchronized", no_synced}}},
        {"audit result whose synced is negative", Run::Audit, [&](Fixture& f) { f.audit = negative_synced; },
         {{"info", "Audit logs synchronized", negative_synced}}},
        {"device sync error", Run::Device, [](Fixture& f) { f.device = std::unexpected("管理サーバーに接続できません"); },
         {{"warn", "Device policy synchronization failed", error("管理サーバーに接続できません")}}},
        {"device sync status", Run::Device, [](Fixture&) {}, {}},
        {"PII sync error", Run::Pii, [](Fixture& f) { f.pii = std::unexpected("catalog down"); },
         {{"warn", "PII policy synchronization failed", error("catalog down")}}},
        {"PII sync without changes", Run::Pii, [](Fixture& f) { f.pii = 0; }, {}},
        {"PII sync with changes", Run::Pii, [](Fixture& f) { f.pii = 2; }, {}, 1},
        {"PII sync with changes, refresh failing", Run::Pii,
         [](Fixture& f) {
             f.pii = 2;
             f.runtime = std::unexpected("runtime down");
         },
         {{"warn", "MCP runtime restart after PII policy sync failed", error("runtime down")}},
         1},
        {"start-up PII sync error", Run::StartupPii, [](Fixture& f) { f.pii = std::unexpected("catalog down"); },
         {{"warn", "Startup PII policy synchronization failed", error("catalog down")}}},
        {"start-up PII sync with changes", Run::StartupPii, [](Fixture& f) { f.pii = 1; }, {}, 0, 1},
        {"start-up PII sync with changes, refresh failing", Run::StartupPii,
         [](Fixture& f) {
             f.pii = 1;
             f.runtime = std::unexpected("runtime down");
         },
         {{"warn", "MCP runtime restart after startup PII policy sync failed", error("runtime down")}},
         0,
         1},
        {"session not due", Run::Auth, [](Fixture&) {}, {}},
        {"session refreshed", Run::Auth, [](Fixture& f) { f.session = true; },
         {{"info", "OIDC session refreshed", nullptr}}, 1},
        {"session refreshed, runtime update failing", Run::Auth,
         [](Fixture& f) {
             f.session = true;
             f.runtime = std::unexpected("runtime down");
         },
         {{"info", "OIDC session refreshed", nullptr},
          {"warn", "MCP runtime update after OIDC refresh failed", error("runtime down")}},
         1},
        {"session refresh deferred", Run::Auth,
         [](Fixture& f) { f.session = std::unexpected("トークンリフレッシュに失敗しました: timed out"); },
         {{"warn", "OIDC session refresh deferred", error("トークンリフレッシュに失敗しました: timed out")}}},
        {"connector credentials changed", Run::Auth, [](Fixture& f) { f.connectors = true; }, {}, 1},
        {"connector credentials changed, runtime update failing", Run::Auth,
         [](Fixture& f) {
             f.connectors = true;
             f.runtime = std::unexpected("runtime down");
         },
         {{"warn", "MCP runtime update after OAuth refresh failed", error("runtime down")}},
         1},
        {"connector refresh error after a session error", Run::Auth,
         [](Fixture& f) {
             f.session = std::unexpected("network down");
             f.connectors = std::unexpected("OAuth token refreshに失敗しました (500)");
         },
         {{"warn", "OIDC session refresh deferred", error("network down")},
          {"warn", "MCP OAuth background refresh failed", error("OAuth token refreshに失敗しました (500)")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.arrange(f);
        run_once(f, c.run);
        EXPECT_EQ(f.log_lines(), c.lines);
        EXPECT_EQ(f.count("refresh_mcp_http_runtime_async"), c.async_refreshes);
        EXPECT_EQ(f.count("refresh_mcp_http_runtime"), c.blocking_refreshes);
        // None of these errors is AuthRequired, so none may raise the session-expired event.
        EXPECT_EQ(f.s.event_count("auth-session-expired"), 0U);
    }
}

// Two runs with AuthRequired delete the stored tokens and announce the loss once: a single event,
// a single warn line without context. Connectors are still refreshed both times. Once the notice
// flag is cleared by hand, the third run announces again.
TEST(Schedulers, ALostSessionIsAnnouncedOnceUntilTheNoticeIsCleared) {
    Fixture f;
    // Precondition: the signed-in session starts with token rows, so the later 0 shows the loss
    // deleted them.
    ASSERT_GT(f.auth_token_rows(), 0);
    f.session = std::unexpected(common::Error(common::ErrorCode::AuthRequired, std::string(kAuthRequired)));
    auto loop = f.start(&start_auth_refresh_scheduler);
    ASSERT_TRUE(f.sleeper.wait_for_sleeps(1));
    // The first advance ends the initial 60s wait and gives run 1; the second gives run 2, which
    // must stay silent.
    for (std::size_t sleeps = 2; sleeps <= 3; ++sleeps) {
        f.sleeper.advance(60s);
        ASSERT_TRUE(f.sleeper.wait_for_sleeps(sleeps));
    }

    EXPECT_EQ(f.auth_token_rows(), 0);
    const auto events = f.s.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].name, "auth-session-expired");
    EXPECT_EQ(events[0].payload, Json("認証セッションの有効期限が切れました。再度ログインしてください。"));
    EXPECT_EQ(f.log_lines(), (std::vector<LogLine>{{"warn", "OIDC session expired", nullptr}}));
    // The connectors are refreshed after every session step.
    EXPECT_EQ(f.count("refresh_due_tokens"), 2U);

    // A successful manager reply clears the notice; the next loss is announced again.
    f.s.app.auth->session_expired_notice().store(false);
    f.sleeper.advance(60s);
    ASSERT_TRUE(f.sleeper.wait_for_sleeps(4));
    EXPECT_EQ(f.s.event_count("auth-session-expired"), 2U);
    EXPECT_EQ(f.log_lines().size(), 2U);
}

// ---- Recovery after resume --------------------------------------------------------------

TEST(ResumeRecovery, EveryStepRunsInOrderAndASuccessIsLoggedWithoutContext) {
    // Recovery runs synchronously with no sleep. Each step that reports a change (session
    // refreshed, connector tokens changed, 3 PII policies changed) is followed by an async runtime
    // refresh. The device sync is not part of the chain.
    Fixture f;
    f.session = true;
    f.connectors = true;
    f.pii = 3;

    const auto failures = recover_after_resume(f.s.app, {}, f.env);

    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"refresh_session_if_needed", "refresh_mcp_http_runtime_async",
                                                   "refresh_due_tokens", "refresh_mcp_http_runtime_async",
                                                   "sync_pending_audit_logs", "sync_manager_pii_policies",
                                                   "refresh_mcp_http_runtime_async"}));
    EXPECT_EQ(f.log_lines(), (std::vector<LogLine>{{"info", "Resume recovery completed", nullptr}}));
    EXPECT_TRUE(f.sleeper.requested().empty());
}

// failures is the exact list recover_after_resume returns; lines_before lists the warn lines
// expected ahead of the completion line.
struct RecoveryCase {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::vector<std::string> failures;
    std::vector<LogLine> lines_before = {};  // lines before "Resume recovery completed"
};

// Each failure reads "<step label>: <error text>", in chain order: auth, connector OAuth, audit
// sync, PII policy sync. A failed runtime refresh after a PII or connector change is listed under
// that step's label. After a session refresh it is only logged. The completion line is warn with
// the list as context when anything failed, else info without context.
TEST(ResumeRecovery, EachFailingStepIsListedInTheCompletionContext) {
    const std::vector<RecoveryCase> cases = {
        {"only the PII-policy sync fails", [](Fixture& f) { f.pii = std::unexpected("catalog down"); },
         {"PII policy sync: catalog down"}},
        {"the refresh after a PII change fails",
         [](Fixture& f) {
             f.pii = 1;
             f.runtime = std::unexpected("runtime down");
         },
         {"PII policy sync: runtime down"}},
        {"the audit upload fails", [](Fixture& f) { f.audit = std::unexpected("database is locked"); },
         {"audit sync: database is locked"}},
        {"the connector refresh fails", [](Fixture& f) { f.connectors = std::unexpected("token endpoint down"); },
         {"connector OAuth: token endpoint down"}},
        {"the refresh after a connector change fails",
         [](Fixture& f) {
             f.connectors = true;
             f.runtime = std::unexpected("runtime down");
         },
         {"connector OAuth: runtime down"}},
        {"the session refresh fails", [](Fixture& f) { f.session = std::unexpected("network down"); },
         {"auth: network down"}},
        {"the refresh after a session refresh fails (logged, not a failure)",
         [](Fixture& f) {
             f.session = true;
             f.runtime = std::unexpected("runtime down");
         },
         {},
         {{"warn", "MCP runtime update after OIDC refresh failed", error("runtime down")}}},
        {"every step fails",
         [](Fixture& f) {
             f.session = std::unexpected("s");
             f.connectors = std::unexpected("c");
             f.audit = std::unexpected("a");
             f.pii = std::unexpected("p");
         },
         {"auth: s", "connector OAuth: c", "audit sync: a", "PII policy sync: p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.arrange(f);

        // The default stop token lets every step run.
        EXPECT_EQ(recover_after_resume(f.s.app, {}, f.env), c.failures);

        auto expected = c.lines_before;
        if (c.failures.empty()) {
            expected.push_back({"info", "Resume recovery completed", nullptr});
        } else {
            expected.push_back({"warn", "Resume recovery completed", Json{{"failures", c.failures}}});
        }
        EXPECT_EQ(f.log_lines(), expected);
        // No case may reach the device sync.
        EXPECT_EQ(f.count("device_sync_now"), 0U);
    }
}

// Two recoveries under the same loss both return the auth failure. Only the first deletes tokens
// and raises the event, because the notice flag stays set. Both log only their completion line,
// with no "OIDC session expired" line, and both go on to the PII sync.
TEST(ResumeRecovery, ALostSessionIsAFailureThatClearsTheMetadataAndNotifiesOnce) {
    Fixture f;
    f.session = std::unexpected(common::Error(common::ErrorCode::AuthRequired, std::string(kAuthRequired)));

    (void)recover_after_resume(f.s.app, {}, f.env);
    // The second result is checked, so the failure is reported even when the loss was already
    // announced.
    const auto failures = recover_after_resume(f.s.app, {}, f.env);

    EXPECT_EQ(failures, (std::vector<std::string>{"auth: " + std::string(kAuthRequired)}));
    EXPECT_EQ(f.auth_token_rows(), 0);
    EXPECT_EQ(f.s.event_count("auth-session-expired"), 1U);
    const auto lines = f.log_lines();
    ASSERT_EQ(lines.size(), 2U);
    for (const auto& line : lines) EXPECT_EQ(line.message, "Resume recovery completed");
    // The rest of the chain still ran.
    EXPECT_EQ(f.count("sync_manager_pii_policies"), 2U);
}

}  // namespace
}  // namespace halvix::application::desktop_runtime
