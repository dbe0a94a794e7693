// tray_get_status, as the page calls it on every focus of the panel, on a
// fixture machine where every tool is configured (Claude Code, Codex and Gemini
// CLI in use with stored reports, Claude Desktop with its capture list, a
// Copilot policy with settings in place and a valid token). The goal is under
// 2 ms per call. The baseline beside it is the floor of the same work: one
// settings read from the database and a look at each file the status examines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "application/manager_sync/device_sync/status_view.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/desktop_shell/tray/status.hpp"
#include "commands/dispatcher.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/tray_home.hpp"

namespace {

namespace fs = std::filesystem;
using halvix::application::tool_config::ContentCapture;
using halvix::application::tool_config::Tool;
using halvix::application::tool_config::ToolReport;
using halvix::application::tool_config::ToolState;

constexpr double kGoalMs = 2.0;

struct Machine {
    halvix::test_support::TrayHome home;
    halvix::application::handle::AppHandle app;

    Machine() {
        home.use(Tool::ClaudeCode);
        home.use(Tool::Codex);
        home.use(Tool::GeminiCli);
        home.install_claude_desktop();
        home.write_cowork_capture({"userPrompts"});
        home.install_copilot();
        const auto policy = halvix::test_support::copilot_policy(true);
        home.write_copilot_settings(policy);
        home.write_copilot_token("token", 3600);

        halvix::test_support::SyncStatusSpec spec{.state = "ready",
                                                  .checked_at = "2026-01-02T03:04:05+00:00",
                                                  .desktop = halvix::application::tool_config::DesktopBehavior{},
                                                  .cowork_capture = std::vector{ContentCapture::UserPrompts},
                                                  .copilot_policy = policy};
        for (Tool tool : halvix::application::tool_config::kAllTools) {
            spec.tools[tool] = ToolReport{.state = ToolState::Configured,
                                     .detail = std::nullopt,
                                     .foreign_endpoint = std::nullopt,
                                     .observed_at = "2026-01-02T03:04:05+00:00"};
        }
        app = home.app(halvix::test_support::sync_status(spec));
        // The status read takes the database lock and reads a row, as device sync's does.
        auto view = halvix::test_support::sync_status(spec);
        app.manager_sync.current_status = [view](halvix::infrastructure::sqlite::DesktopDatabase& db)
            -> std::expected<halvix::application::manager_sync::device_sync::DeviceSyncStatusView, std::string> {
            auto row = db.get_setting("deviceSyncSignOutCount");
            HALVIX_TRY(row);
            return view;
        };
        app.tasks = std::make_shared<halvix::application::handle::BackgroundTasks>();
        app.blocking = std::make_shared<halvix::application::handle::BlockingPool>(8);
    }
    ~Machine() {
        app.tasks->stop_and_join();
        app.blocking->shutdown();
    }
};

// The floor: one settings read and a look at each file and folder examined.
void floor_work(const Machine& m) {
    auto row = m.app.database->get_setting("deviceSyncSignOutCount");
    benchmark::DoNotOptimize(row);
    std::error_code ec;
    const fs::path& home = m.home.home();
    const fs::path& root = m.home.system_root();
    for (const fs::path& p : {home / ".claude", home / ".claude/projects", home / ".codex", home / ".codex/sessions",
                              home / ".gemini", home / ".copilot", root / "Applications/Claude.app",
                              root / "Library/Application Support/GitHubCopilot/managed-settings.json",
                              root / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist"}) {
        benchmark::DoNotOptimize(fs::status(p, ec));
    }
}

void BM_TrayGetStatusEveryToolConfigured(benchmark::State& state) {
    Machine m;
    const halvix::commands::Dispatcher dispatcher(m.app);
    const auto probe = dispatcher.invoke_and_wait("tray_get_status", halvix::common::json::Json::object());
    if (!probe || !*probe || (**probe)["tools"].size() != 5) {
        state.SkipWithError("the fixture machine does not show its five rows");
        return;
    }

    // The baseline, in the same run.
    constexpr int kBaselineRounds = 2000;
    const auto b0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBaselineRounds; ++i) floor_work(m);
    const double baseline_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0).count() / kBaselineRounds;

    const auto s0 = std::chrono::steady_clock::now();
    std::int64_t calls = 0;
    for (auto _ : state) {
        auto answer = dispatcher.invoke_and_wait("tray_get_status", halvix::common::json::Json::object());
        benchmark::DoNotOptimize(answer);
        ++calls;
    }
    const double subject_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count() /
        static_cast<double>(calls);
    state.counters["subject_ms"] = subject_ms;
    state.counters["baseline_ms"] = baseline_ms;
    state.counters["ratio"] = subject_ms / baseline_ms;
    state.counters["goal_ms"] = kGoalMs;
    state.counters["within_goal"] = subject_ms < kGoalMs ? 1 : 0;
}
BENCHMARK(BM_TrayGetStatusEveryToolConfigured)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

namespace {

// The status itself, on the calling thread: what the command costs without the
// hops to the task and the blocking pool.
void BM_TrayStatusOnCallingThread(benchmark::State& state) {
    Machine m;
    for (auto _ : state) {
        auto status = halvix::application::desktop_shell::tray::status(m.app);
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_TrayStatusOnCallingThread)->Unit(benchmark::kMicrosecond);

}  // namespace
