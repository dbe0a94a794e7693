// The MCP HTTP sidecar supervisor against real child processes: a fake sidecar
// (a bash script) staged in a copy of the application tree, and the real sidecar
// child of the build's application tree.
#include "application/desktop_runtime/mcp_http_sidecar.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/desktop_runtime/mcp_runtime.hpp"
#include "common/json.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_sleeper.hpp"
#include "support/mcp_probe.hpp"
#include "support/private_loopback.hpp"
#include "support/read_file.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::desktop_runtime {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;
namespace protocol = infrastructure::sidecar_protocol;

// Answers every frame "applied" unless $FAKE_OUT/reject-next (taken away by the
// frame it rejects) or $FAKE_OUT/silent is there; prints the readiness line after
// generation 1 unless FAKE_NO_READY is set. Records, per process, its script
// argument, its environment and every frame line. It ends by itself with the
// status FAKE_EXIT_AT_ONCE before it writes anything, FAKE_EXIT_AFTER_LINE after
// its first line, FAKE_EXIT_AFTER_ANSWER after its first answer; the first
// FAKE_FAILING_STARTS processes end at once with status 3. FAKE_QUIET_FOR
// seconds pass before its first line.
constexpr const char* kFakeSidecar = R"sh(#!/bin/bash
set -u
out="$FAKE_OUT"
echo "$$" >> "$out/pids"
printf '%s' "$1" > "$out/script.$$"
env > "$out/env.$$"
if [ "$(wc -l < "$out/pids")" -le "${FAKE_FAILING_STARTS:-0}" ]; then exit 3; fi
if [ -n "${FAKE_EXIT_AT_ONCE:-}" ]; then exit "$FAKE_EXIT_AT_ONCE"; fi
if [ -n "${FAKE_QUIET_FOR:-}" ]; then sleep "$FAKE_QUIET_FOR"; fi
if [ -n "${FAKE_GRANDCHILD:-}" ]; then sleep 300 & echo "$!" > "$out/grandchild"; fi
echo "fake sidecar starting" >&2
if [ -n "${FAKE_EXIT_AFTER_LINE:-}" ]; then exit "$FAKE_EXIT_AFTER_LINE"; fi
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$out/frames.$$"
  g="${line#\{\"generation\":}"
  g="${g%%,*}"
  if [ -e "$out/reject-next" ]; then
    rm -f "$out/reject-next"
    echo "@@HALVIX_RUNTIME@@failed:$g" >&2
  elif [ ! -e "$out/silent" ]; then
    echo "@@HALVIX_RUNTIME@@applied:$g" >&2
  fi
  if [ -n "${FAKE_EXIT_AFTER_ANSWER:-}" ]; then exit "$FAKE_EXIT_AFTER_ANSWER"; fi
  if [ "$g" = 1 ] && [ -z "${FAKE_NO_READY:-}" ]; then
    echo "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:$HALVIX_MCP_HTTP_PORT" >&2
  fi
done
)sh";

constexpr std::uint16_t kTestPort = 47123;  // the fake never binds it
constexpr std::string_view kApiBase = "https://api.test.example";

using test_support::read_file;

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gone: reaped, or a zombie waiting for a parent that is not us.
bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// A child of this process that has ended and was never reaped.
bool zombie_of_ours(int pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    return state == "Z" && parent == ::getpid();
}

// Processes still in the process group `group` (zombies of other parents included).
std::vector<int> group_members(int group) {
    std::vector<int> members;
    std::error_code error;
    for (const auto& item : fs::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(item.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        long pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group) members.push_back(std::stoi(name));
    }
    return members;
}

using test_support::eventually;

class McpHttpSidecarTest : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    fs::path macos = tmp / "Halvix" / "Contents" / "MacOS";
    fs::path script = macos / ".." / "Resources" / "sidecar" / "index.mjs";
    fs::path out = tmp / "out";
    fs::path child_log = tmp / "state" / "cloud.halvix.desktop.v2" / "mcp-stdio-launcher.log";
    fs::path app_log = tmp / "applog" / "app.log";
    ScopedEnv db{"HALVIX_DESKTOP_NEXT_DB", (tmp / "db" / "desktop.sqlite3").string()};
    ScopedEnv state_home{"XDG_STATE_HOME", (tmp / "state").string()};
    ScopedEnv data_home{"XDG_DATA_HOME", (tmp / "data").string()};
    ScopedEnv fake_out{"FAKE_OUT", out.string()};
    // The stdio launcher's switch must not reach the HTTP sidecar.
    ScopedEnv stdio_switch{"HALVIX_MCP_RUNTIME_CONTROL_STDIN", "1"};

    // The supervisor's back-off waits end only when a test moves this clock.
    test::FakeSleeper sleeper;
    std::shared_ptr<handle::app_config::AppConfig> config = std::make_shared<handle::app_config::AppConfig>();
    // Token validity is judged on this clock, so a slow machine cannot move it.
    common::time::FakeClock clock{std::chrono::system_clock::now()};
    handle::AppHandle app;
    std::mutex events_mutex;
    std::vector<std::string> events;

    void SetUp() override {
        // A copy of the application tree with the fake as its runtime.
        fs::create_directories(out);
        write_file(macos / "halvix", "placeholder of the main executable\n", fs::perms(0755));
        write_file(macos / "halvix-node", kFakeSidecar, fs::perms(0755));
        write_file(tmp / "Halvix" / "Contents" / "Resources" / "sidecar" / "index.mjs", "// not read\n",
                   fs::perms(0644));
        config->public_api_base = std::string(kApiBase);
        app = make_app(settings());
    }

    void TearDown() override {
        if (app.mcp_sidecar) app.mcp_sidecar->stop();
    }

    SidecarSettings settings() {
        SidecarSettings s;
        s.port = kTestPort;
        s.executable = macos / "halvix";
        // The application's own time-outs: a loaded machine still answers in time.
        s.apply_timeout = 5s;
        s.ready_timeout = 5s;
        s.restart.sleeper = &sleeper;
        s.restart.uptime_clock = [this] { return sleeper.now(); };
        return s;
    }

    handle::AppHandle make_app(SidecarSettings s) {
        handle::AppHandle handle;
        handle.auth = std::make_shared<sign_in::auth::AuthState>();
        handle.config = config;
        handle.log = std::make_shared<const infrastructure::logging::LogState>(
            infrastructure::logging::LogState::create(app_log.parent_path()).value());
        handle.mcp_sidecar = std::make_shared<McpHttpSidecarState>(std::move(s));
        handle.clock = &clock;
        handle.emit = [this](std::string_view name, const Json& payload) {
            const std::lock_guard lock(events_mutex);
            events.push_back(std::string(name) + " " + payload.dump());
        };
        return handle;
    }

    void sign_in(std::int64_t valid_for_seconds) {
        sign_in::auth::StoredTokens tokens;
        tokens.access_token = "access-token-1";
        tokens.expires_at = common::time::unix_seconds(clock.now()) + valid_for_seconds;
        tokens.token_endpoint = "https://id.test.example/token";
        tokens.client_id = "desktop";
        app.auth->replace_tokens(tokens);
    }

    std::vector<std::string> taken_events() {
        const std::lock_guard lock(events_mutex);
        return std::exchange(events, {});
    }
    std::vector<std::string> frames_of(int pid) { return lines_of(out / ("frames." + std::to_string(pid))); }
    int pid() { return app.mcp_sidecar->pid().value_or(-1); }
    std::size_t spawned() { return fs::exists(out / "pids") ? lines_of(out / "pids").size() : 0; }
    // Ends the state and with it the supervisor thread: whatever it was going to
    // start has been started by then.
    void end_supervision() {
        std::weak_ptr<McpHttpSidecarState> state = app.mcp_sidecar;
        app.mcp_sidecar.reset();
        ASSERT_TRUE(state.expired());
    }
    void touch(const char* name) { write_file(out / name, "", fs::perms(0644)); }
};

// The runtime member of a recorded frame line.
Json runtime_of(const std::string& frame_line) { return Json::parse(frame_line).at("runtime"); }
std::uint64_t generation_of(const std::string& frame_line) {
    return Json::parse(frame_line).at("generation").get<std::uint64_t>();
}

TEST_F(McpHttpSidecarTest, FirstStartFeedsGenerationOneWaitsForReadinessAndStopKillsTheGroup) {
    ScopedEnv grandchild{"FAKE_GRANDCHILD", "1"};
    auto started = app.mcp_sidecar->start_if_absent(app);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(*started);
    const int first = pid();
    ASSERT_GT(first, 0);
    EXPECT_EQ(::getpgid(first), first) << "the child leads a process group of its own";

    const auto frames = frames_of(first);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].starts_with("{\"generation\":1,\"runtime\":{")) << frames[0];
    EXPECT_FALSE(runtime_of(frames[0]).contains("toolSearch")) << "nobody is signed in";
    EXPECT_EQ(app.mcp_sidecar->next_generation(), 2u);
    EXPECT_EQ(read_file(out / ("script." + std::to_string(first))), script.string());
    const std::string env = "\n" + read_file(out / ("env." + std::to_string(first)));
    EXPECT_NE(env.find("\nHALVIX_MCP_HTTP_SERVER=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nHALVIX_MCP_HTTP_PORT=47123\n"), std::string::npos);
    EXPECT_EQ(env.find("HALVIX_MCP_RUNTIME_CONTROL_STDIN"), std::string::npos);

    // Stored, alive or not: no second child, no second frame.
    auto again = app.mcp_sidecar->start_if_absent(app);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);
    EXPECT_EQ(pid(), first);
    EXPECT_EQ(frames_of(first).size(), 1u);

    const int grandchild_pid = std::stoi(read_file(out / "grandchild"));
    app.mcp_sidecar->stop();
    EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt);
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild_pid); })) << "the child's group is killed";
    app.mcp_sidecar->stop();  // nothing stored: nothing happens

    const std::string log = read_file(child_log);
    EXPECT_NE(log.find("fake sidecar starting\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:47123\n"), std::string::npos);
    EXPECT_NE(log.find("[INFO] MCP HTTP sidecar listening on 127.0.0.1:47123\n"), std::string::npos);
    EXPECT_EQ(log.find("@@HALVIX_RUNTIME@@"), std::string::npos);

    // After the stop a refresh starts a new child; its result and event are the start's.
    ASSERT_TRUE(refresh_mcp_http_runtime(app).has_value());
    EXPECT_NE(pid(), first);
    EXPECT_EQ(frames_of(pid()).size(), 1u);
    EXPECT_EQ(taken_events(), std::vector<std::string>{"mcp-runtime-update {\"status\":\"applied\"}"});
}

TEST_F(McpHttpSidecarTest, RefusedProjectionLeavesANewChildWithTheLastAcceptedOne) {
    ASSERT_TRUE(app.mcp_sidecar->start_if_absent(app).value_or(false));
    const int first = pid();

    sign_in(3600);
    touch("reject-next");
    auto refused = refresh_mcp_http_runtime(app);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), protocol::kRuntimeRejected);
    EXPECT_EQ(taken_events(), std::vector<std::string>{"mcp-runtime-update {\"status\":\"failed\"}"});
    const std::string warn = read_file(app_log);
    EXPECT_NE(warn.find("\"level\":\"warn\""), std::string::npos) << warn;
    EXPECT_NE(warn.find("\"message\":\"MCP runtime update failed; previous runtime remains active\""),
              std::string::npos);
    EXPECT_NE(warn.find("\"context\":{\"error\":\"MCP runtimeの検証に失敗しました\"}"), std::string::npos);

    const int second = pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(process_gone(first));
    const auto old_frames = frames_of(first);
    ASSERT_EQ(old_frames.size(), 2u);
    EXPECT_TRUE(runtime_of(old_frames[1]).contains("toolSearch"));
    // The new process's only frame is the last accepted projection, numbered 1.
    const auto new_frames = frames_of(second);
    ASSERT_EQ(new_frames.size(), 1u);
    EXPECT_EQ(new_frames[0], old_frames[0]);

    // The next refresh puts the current projection in force on the new child.
    ASSERT_TRUE(refresh_mcp_http_runtime(app).has_value());
    EXPECT_EQ(taken_events(), std::vector<std::string>{"mcp-runtime-update {\"status\":\"applied\"}"});
    const auto applied = frames_of(second);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(generation_of(applied[1]), 2u);
    EXPECT_EQ(runtime_of(applied[1]).at("toolSearch"),
              (Json{{"bearerToken", "access-token-1"},
                    {"endpoint", "https://api.test.example/v1/tool-search/embeddings"},
                    {"model", "text-embedding-3-small"}}));
}

TEST_F(McpHttpSidecarTest, AChildThatDiesIsReapedAndRestartedWithBackOff) {
    ScopedEnv grandchild{"FAKE_GRANDCHILD", "1"};
    ASSERT_TRUE(app.mcp_sidecar->start_if_absent(app).value_or(false));
    const Json accepted = runtime_of(frames_of(pid())[0]);
    sign_in(3600);  // the current projection differs from the accepted one

    // Each death: the group killed, the child reaped, its end logged, then a
    // back-off of 1 s doubling up to 60 s before the successor starts.
    const std::vector<std::chrono::seconds> backoffs = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (std::size_t i = 0; i < backoffs.size(); ++i) {
        SCOPED_TRACE(i);
        const int dead = pid();
        const int dead_grandchild = std::stoi(read_file(out / "grandchild"));
        ASSERT_EQ(::kill(dead, i % 2 == 0 ? SIGKILL : SIGTERM), 0);
        ASSERT_TRUE(sleeper.wait_for_sleeps(i + 1, 20s));
        EXPECT_EQ(sleeper.requested().back(), backoffs[i]);
        EXPECT_TRUE(app.mcp_sidecar->restart_pending());
        EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt);
        EXPECT_FALSE(zombie_of_ours(dead));
        EXPECT_TRUE(eventually([&] { return group_members(dead).empty(); })) << "the dead child's group is killed";
        EXPECT_TRUE(eventually([&] { return process_gone(dead_grandchild); }));

        sleeper.advance(backoffs[i]);
        ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().has_value(); }, 20s));
        EXPECT_FALSE(app.mcp_sidecar->restart_pending());
        const auto frames = frames_of(pid());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(generation_of(frames[0]), 1u);
        EXPECT_EQ(runtime_of(frames[0]), accepted) << "the successor runs the last accepted projection";
    }
    const std::string log = read_file(child_log);
    EXPECT_NE(log.find("[WARN] MCP HTTP sidecar ended: signal 9 (SIGKILL); restarting in 1 s\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARN] MCP HTTP sidecar ended: signal 15 (SIGTERM); restarting in 2 s\n"), std::string::npos);
    EXPECT_NE(log.find("restarting in 60 s\n"), std::string::npos);

    // A child up for ten minutes was healthy: the back-off starts again at 1 s.
    sleeper.advance(10min);
    ASSERT_EQ(::kill(pid(), SIGKILL), 0);
    ASSERT_TRUE(sleeper.wait_for_sleeps(backoffs.size() + 1, 20s));
    EXPECT_EQ(sleeper.requested().back(), 1s);
    sleeper.advance(1s);
    ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().has_value(); }, 20s));

    // The next refresh puts the current projection in force on the successor.
    ASSERT_TRUE(refresh_mcp_http_runtime(app).has_value());
    const auto frames = frames_of(pid());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(runtime_of(frames[1]).contains("toolSearch"));
    EXPECT_EQ(taken_events(), std::vector<std::string>{"mcp-runtime-update {\"status\":\"applied\"}"});
}

TEST_F(McpHttpSidecarTest, AStopOrAStartDuringTheBackOffCancelsTheRestart) {
    struct Case {
        const char* name;
        bool refresh;  // else a stop
    };
    for (const Case c : {Case{"stop", false}, Case{"refresh", true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        ASSERT_TRUE(app.mcp_sidecar->start_if_absent(app).value_or(false));
        const std::size_t before = spawned();
        const std::size_t sleeps = sleeper.requested().size();
        ASSERT_EQ(::kill(pid(), SIGKILL), 0);
        ASSERT_TRUE(sleeper.wait_for_sleeps(sleeps + 1, 20s));
        if (c.refresh) {
            sign_in(3600);
            ASSERT_TRUE(refresh_mcp_http_runtime(app).has_value());
            EXPECT_TRUE(runtime_of(frames_of(pid())[0]).contains("toolSearch")) << "the refresh's own projection";
        } else {
            app.mcp_sidecar->stop();
        }
        EXPECT_FALSE(app.mcp_sidecar->restart_pending());
        sleeper.advance(1min);
        end_supervision();
        EXPECT_EQ(spawned(), before + (c.refresh ? 1 : 0)) << "no restart after the cancelled back-off";
    }
}

// A child replaced by a refresh is not restarted: its successor is the refresh's.
TEST_F(McpHttpSidecarTest, AChildReplacedByARefreshIsNotRestarted) {
    ASSERT_TRUE(app.mcp_sidecar->start_if_absent(app).value_or(false));
    touch("reject-next");
    ASSERT_FALSE(refresh_mcp_http_runtime(app).has_value());
    const int successor = pid();
    sleeper.advance(1h);
    end_supervision();
    EXPECT_EQ(spawned(), 2u);
    EXPECT_TRUE(process_gone(successor));
    EXPECT_TRUE(sleeper.requested().empty());
}

TEST_F(McpHttpSidecarTest, AnUnconfirmedUpdateWhoseReplacementFailsTooIsRestartedAfterTheBackOff) {
    ASSERT_TRUE(app.mcp_sidecar->start_if_absent(app).value_or(false));
    const int first = pid();
    const Json accepted = runtime_of(frames_of(first)[0]);
    touch("silent");
    auto failed = refresh_mcp_http_runtime(app);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), std::string(protocol::kRuntimeUnconfirmed) + "; 旧runtimeの復元にも失敗しました: " +
                                  std::string(protocol::kRuntimeUnconfirmed));
    EXPECT_TRUE(process_gone(first));
    EXPECT_EQ(spawned(), 2u);

    // The supervisor takes the killed sidecar out; a restart that fails again
    // waits twice as long before the next try.
    ASSERT_TRUE(sleeper.wait_for_sleeps(1, 20s));
    EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt);
    sleeper.advance(1s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(2, 20s));
    EXPECT_EQ(sleeper.requested(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    EXPECT_EQ(spawned(), 3u);
    EXPECT_NE(read_file(child_log).find("[WARN] MCP HTTP sidecar could not be restarted: " +
                                        std::string(protocol::kRuntimeUnconfirmed) + "; next try in 2 s\n"),
              std::string::npos)
        << read_file(child_log);

    fs::remove(out / "silent");
    sleeper.advance(2s);
    ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().has_value(); }, 20s));
    EXPECT_EQ(runtime_of(frames_of(pid())[0]), accepted);
    EXPECT_TRUE(refresh_mcp_http_runtime(app).has_value());
    EXPECT_EQ(taken_events(), (std::vector<std::string>{"mcp-runtime-update {\"status\":\"failed\"}",
                                                        "mcp-runtime-update {\"status\":\"applied\"}"}));
}

TEST_F(McpHttpSidecarTest, NoReadinessLineKillsTheChildAndItsGroup) {
    ScopedEnv no_ready{"FAKE_NO_READY", "1"};
    ScopedEnv grandchild{"FAKE_GRANDCHILD", "1"};
    SidecarSettings s = settings();
    s.ready_timeout = 300ms;
    app = make_app(s);
    auto started = app.mcp_sidecar->start_if_absent(app);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "MCP HTTP sidecar did not listen on 127.0.0.1:47123");
    EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt);
    const auto pids = lines_of(out / "pids");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(frames_of(std::stoi(pids[0])).size(), 1u) << "the first frame was answered";
    EXPECT_TRUE(process_gone(std::stoi(pids[0])));
    EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(read_file(out / "grandchild"))); }));
}

// The exit's stop does not wait for a start in progress: the child being
// started is killed with its group at once, the start fails and stores
// nothing. The stop is no lasting state: a later refresh starts a child.
TEST_F(McpHttpSidecarTest, AStopDuringAStartKillsItsChildAndStoresNothing) {
    SidecarSettings s = settings();
    // Left alone, the start would wait this long for the readiness line.
    s.ready_timeout = 120s;
    app = make_app(s);
    std::optional<std::expected<bool, std::string>> started;
    {
        ScopedEnv no_ready{"FAKE_NO_READY", "1"};
        ScopedEnv grandchild{"FAKE_GRANDCHILD", "1"};
        std::jthread starting([&] { started = app.mcp_sidecar->start_if_absent(app); });
        ASSERT_TRUE(eventually([&] { return fs::exists(out / "grandchild") && spawned() == 1; }));
        const int child = std::stoi(lines_of(out / "pids").at(0));
        ASSERT_TRUE(eventually([&] { return frames_of(child).size() == 1; })) << "the first frame went out";

        const auto asked = std::chrono::steady_clock::now();
        app.mcp_sidecar->stop();
        starting.join();
        // Far below the start's own wait (a loaded machine may take a few seconds).
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
        ASSERT_TRUE(started.has_value());
        EXPECT_FALSE(started->has_value()) << "the start ended by the stop failed";
        EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt) << "nothing is stored";
        EXPECT_TRUE(process_gone(child));
        EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(read_file(out / "grandchild"))); }))
            << "the child's group is killed";
        EXPECT_FALSE(zombie_of_ours(child)) << "the child is reaped";
    }
    ASSERT_TRUE(refresh_mcp_http_runtime(app).has_value());
    EXPECT_EQ(spawned(), 2u);
    EXPECT_TRUE(pid() > 0);
}

// What ended a start that failed: a child that ended by itself is reported
// with its status, whenever it ended; a live child that does not answer with
// the protocol's text.
TEST_F(McpHttpSidecarTest, AFailedStartSaysWhatEndedIt) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ends at once", "FAKE_EXIT_AT_ONCE", "3", "MCP HTTP sidecar ended during its start: exit code 3"},
        {"ends after its first line", "FAKE_EXIT_AFTER_LINE", "4",
         "MCP HTTP sidecar ended during its start: exit code 4"},
        {"ends after its answer", "FAKE_EXIT_AFTER_ANSWER", "5",
         "MCP HTTP sidecar ended during its start: exit code 5"},
        {"runs and answers nothing", nullptr, nullptr, std::string(protocol::kRuntimeUnconfirmed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::optional<ScopedEnv> knob;
        if (c.variable != nullptr) {
            knob.emplace(c.variable, c.value);
        } else {
            touch("silent");
        }
        SidecarSettings s = settings();
        s.apply_timeout = 500ms;
        app = make_app(s);
        auto started = app.mcp_sidecar->start_if_absent(app);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), c.error) << read_file(child_log);
        EXPECT_EQ(app.mcp_sidecar->pid(), std::nullopt);
        const auto pids = lines_of(out / "pids");
        ASSERT_FALSE(pids.empty());
        EXPECT_TRUE(process_gone(std::stoi(pids.back())));
        fs::remove(out / "silent");
        fs::remove(out / "pids");
    }
}

// A failed start is tried again on the supervisor's back-off, the projection
// built afresh each time and each failure logged with its next try, until a
// child runs; that child is then supervised like any other.
TEST_F(McpHttpSidecarTest, AFailedStartIsTriedAgainUntilAChildRuns) {
    ScopedEnv failing{"FAKE_FAILING_STARTS", "2"};
    auto first = app.mcp_sidecar->start_or_retry(app);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "MCP HTTP sidecar ended during its start: exit code 3");
    EXPECT_TRUE(app.mcp_sidecar->restart_pending());
    ASSERT_TRUE(sleeper.wait_for_sleeps(1, 20s));
    sign_in(3600);  // the next try sees the session
    sleeper.advance(1s);
    ASSERT_TRUE(sleeper.wait_for_sleeps(2, 20s));
    EXPECT_EQ(sleeper.requested(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    EXPECT_EQ(spawned(), 2u);
    sleeper.advance(2s);
    ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().has_value(); }, 20s)) << read_file(child_log);
    EXPECT_FALSE(app.mcp_sidecar->restart_pending());
    const auto frames = frames_of(pid());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(runtime_of(frames[0]).contains("toolSearch")) << "the projection was built again";
    const std::string log = read_file(child_log);
    for (const char* next : {"1 s", "2 s"}) {
        EXPECT_NE(log.find(fmt::format("[WARN] MCP HTTP sidecar is not running: MCP HTTP sidecar ended during its "
                                       "start: exit code 3; next try in {}\n",
                                       next)),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(log.find(protocol::kRuntimeUnconfirmed), std::string::npos);

    // Started once: a second call finds it; when it dies, the restart follows.
    auto again = app.mcp_sidecar->start_or_retry(app);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again);
    const int running = pid();
    ASSERT_EQ(::kill(running, SIGKILL), 0);
    ASSERT_TRUE(sleeper.wait_for_sleeps(3, 20s));
    sleeper.advance(1min);
    ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().value_or(running) != running; }, 20s));
    end_supervision();
    EXPECT_EQ(spawned(), 4u);
}

// What ends the retrying: a stop, or a refresh that starts a child; a refresh
// whose start fails as well leaves it going.
TEST_F(McpHttpSidecarTest, AStopOrARefreshThatStartsAChildEndsTheRetrying) {
    struct Case {
        const char* name;
        const char* failing_starts;
        bool refresh;  // else a stop
        bool refreshed;
        std::size_t spawned;
    };
    for (const Case c : {Case{"stop", "1", false, false, 1}, Case{"refresh that starts a child", "1", true, true, 2},
                         Case{"refresh that fails too", "2", true, false, 3}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove(out / "pids");
        ScopedEnv failing{"FAKE_FAILING_STARTS", c.failing_starts};
        const std::size_t sleeps = sleeper.requested().size();
        ASSERT_FALSE(app.mcp_sidecar->start_or_retry(app).has_value());
        ASSERT_TRUE(sleeper.wait_for_sleeps(sleeps + 1, 20s));
        if (c.refresh) {
            EXPECT_EQ(refresh_mcp_http_runtime(app).has_value(), c.refreshed);
            // A start of the refresh's own that fails is logged beside the others.
            EXPECT_EQ(read_file(child_log).find("[WARN] MCP HTTP sidecar is not running: MCP HTTP sidecar ended "
                                                "during its start: exit code 3\n") != std::string::npos,
                      !c.refreshed)
                << read_file(child_log);
        } else {
            app.mcp_sidecar->stop();
        }
        EXPECT_EQ(app.mcp_sidecar->restart_pending(), c.refresh && !c.refreshed);
        sleeper.advance(1min);
        if (c.refresh && !c.refreshed) {
            ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().has_value(); }, 20s)) << read_file(child_log);
        }
        end_supervision();
        EXPECT_EQ(spawned(), c.spawned);
    }
}

// The exit does not wait for a child that shows no sign of life: the stop ends
// the start at once, and nothing is tried again.
TEST_F(McpHttpSidecarTest, AStopEndsAStartWaitingForTheChildsFirstLine) {
    ScopedEnv quiet{"FAKE_QUIET_FOR", "300"};
    std::optional<std::expected<bool, std::string>> result;
    std::jthread starting([&] { result = app.mcp_sidecar->start_or_retry(app); });
    ASSERT_TRUE(eventually([&] { return spawned() == 1; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    app.mcp_sidecar->stop();
    starting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "not the 60 s bound of the start";
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::unexpected(std::string(kSidecarStopped)));
    EXPECT_FALSE(app.mcp_sidecar->restart_pending());
    EXPECT_TRUE(process_gone(std::stoi(lines_of(out / "pids")[0])));
    EXPECT_EQ(read_file(child_log).find("not running"), std::string::npos) << read_file(child_log);
}

// After the application's end nothing starts a child: neither a start nor a
// refresh that only begins then, nor the retry of a start that failed before.
TEST_F(McpHttpSidecarTest, NothingStartsAfterTheEnd) {
    struct Case {
        const char* name;
        bool failed_start_first;  // a retry is pending when the end comes
        bool refresh;             // else a background start
    };
    for (const Case c : {Case{"a start", false, false}, Case{"a refresh", false, true},
                         Case{"a start after a failed one", true, false},
                         Case{"a refresh after a failed start", true, true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove(out / "pids");
        ScopedEnv failing{"FAKE_FAILING_STARTS", c.failed_start_first ? "1" : "0"};
        const std::size_t sleeps = sleeper.requested().size();
        if (c.failed_start_first) {
            ASSERT_FALSE(app.mcp_sidecar->start_or_retry(app).has_value());
            ASSERT_TRUE(sleeper.wait_for_sleeps(sleeps + 1, 20s));
        }
        const std::size_t before = spawned();
        app.mcp_sidecar->end();
        EXPECT_FALSE(app.mcp_sidecar->restart_pending());
        if (c.refresh) {
            EXPECT_EQ(refresh_mcp_http_runtime(app), std::unexpected(std::string(kSidecarStopped)));
        } else {
            EXPECT_EQ(app.mcp_sidecar->start_or_retry(app), std::unexpected(std::string(kSidecarStopped)));
        }
        EXPECT_FALSE(app.mcp_sidecar->restart_pending());
        EXPECT_FALSE(app.mcp_sidecar->pid().has_value());
        // A back-off that would have run out starts nothing either.
        sleeper.advance(1min);
        end_supervision();
        EXPECT_EQ(spawned(), before) << read_file(child_log);
    }
}

TEST_F(McpHttpSidecarTest, MissingRuntimeIsReportedWithItsPath) {
    struct Case {
        const char* name;
        fs::path remove;
        bool as_folder;
        fs::path reported;
    };
    const std::vector<Case> cases = {
        {"no runtime executable", macos / "halvix-node", false, macos / "halvix-node"},
        {"runtime executable is a folder", macos / "halvix-node", true, macos / "halvix-node"},
        {"no script", tmp / "Halvix" / "Contents" / "Resources" / "sidecar" / "index.mjs", false, script},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // the tree restored
        fs::remove(c.remove);
        if (c.as_folder) fs::create_directories(c.remove);
        const std::string expected = "MCPランタイムが見つかりません: " + c.reported.string();

        auto started = app.mcp_sidecar->start_if_absent(app);
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error(), expected);
        auto refreshed = refresh_mcp_http_runtime(app);
        ASSERT_FALSE(refreshed.has_value());
        EXPECT_EQ(refreshed.error(), expected);
        EXPECT_EQ(taken_events(), std::vector<std::string>{"mcp-runtime-update {\"status\":\"failed\"}"});
        EXPECT_FALSE(fs::exists(out / "pids")) << "nothing was spawned";
        fs::remove_all(c.remove);
    }
}

TEST_F(McpHttpSidecarTest, BackgroundStartRunsOnTheBlockingPoolAndLogsAFailure) {
    auto tasks = std::make_shared<handle::BackgroundTasks>();
    auto blocking = std::make_shared<handle::BlockingPool>(2);
    app.tasks = tasks;
    app.blocking = blocking;
    start_mcp_http_sidecar_in_background(app);
    ASSERT_TRUE(tasks->wait_idle(20s));
    EXPECT_TRUE(app.mcp_sidecar->pid().has_value());

    handle::AppHandle missing = make_app(settings());
    missing.tasks = tasks;
    missing.blocking = blocking;
    fs::remove(macos / "halvix-node");
    start_mcp_http_sidecar_in_background(missing);
    ASSERT_TRUE(tasks->wait_idle(20s));
    // Logged with its next try (the fake clock holds it back).
    EXPECT_NE(read_file(child_log).find("[WARN] MCP HTTP sidecar is not running: MCPランタイムが見つかりません: " +
                                        (macos / "halvix-node").string() + "; next try in 1 s\n"),
              std::string::npos)
        << read_file(child_log);
    EXPECT_TRUE(missing.mcp_sidecar->restart_pending());

    // The asynchronous refresh goes through the pool as well.
    ASSERT_TRUE(refresh_mcp_http_runtime_async(app).has_value());
    blocking->shutdown();
    auto cancelled = refresh_mcp_http_runtime_async(app);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "MCP runtime更新タスクに失敗しました: background task was cancelled");
    EXPECT_FALSE(refresh_mcp_http_runtime(handle::AppHandle{}).has_value()) << "no state registered";
}

TEST_F(McpHttpSidecarTest, ToolSearchOnlyWithATokenValidForMoreThanThirtySeconds) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> valid_for;
        bool member;
    };
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, false},
        {"expires within 30 s", 30, false},
        {"expired", -10, false},
        {"31 s left", 31, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.auth->replace_tokens(std::nullopt);
        if (c.valid_for) sign_in(*c.valid_for);
        auto projection = mcp_runtime_projection(std::nullopt, *app.auth, clock, "https://api.test.example/");
        ASSERT_TRUE(projection.has_value()) << projection.error();
        EXPECT_EQ(projection->contains("toolSearch"), c.member);
        if (c.member) {
            EXPECT_EQ(projection->at("toolSearch").size(), 3u);
            EXPECT_EQ(projection->at("toolSearch").at("endpoint"),
                      "https://api.test.example/v1/tool-search/embeddings");
        }
        for (const char* key : {"configs", "tools", "toolEmbeddings", "dynamicSearch", "policies"}) {
            EXPECT_TRUE(projection->contains(key)) << key;
        }
    }
}

// This test executable copied into the staged tree finds the fake beside itself.
TEST_F(McpHttpSidecarTest, FindsTheRuntimeBesideTheRunningExecutable) {
    fs::remove(macos / "halvix");
    // A hard link is a copy as far as /proc/self/exe goes; copied across file systems.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::error_code linked;
    fs::create_hard_link(self, macos / "halvix", linked);
    if (linked) fs::copy_file(self, macos / "halvix");
    platform::process::SpawnOptions options;
    options.executable = macos / "halvix";
    // The environment (database, log folder, FAKE_OUT) is this test's.
    options.args = {"--gtest_filter=McpHttpSidecarStaged.DISABLED_StartsTheRuntimeBesideItself",
                    "--gtest_also_run_disabled_tests"};
    auto run = platform::process::run(options, 60s);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 0) << run->stdout_text << run->stderr_text;
    const auto pids = lines_of(out / "pids");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(read_file(out / ("script." + pids[0])), script.string());
}

// Run by the test above, from the copy, in its environment.
TEST(McpHttpSidecarStaged, DISABLED_StartsTheRuntimeBesideItself) {
    SidecarSettings s;
    s.port = kTestPort;
    McpHttpSidecarState state(s);
    handle::AppHandle app;
    auto started = state.start_if_absent(app);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(*started);
    state.stop();
}

// The sidecar of the build's application tree, on a free port.
TEST_F(McpHttpSidecarTest, RealSidecarStartsAppliesAndStops) {
    SidecarSettings s = settings();
    s.executable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
    s.port = 0;
    s.apply_timeout = 10s;
    s.ready_timeout = 10s;
    app = make_app(s);
    auto started = app.mcp_sidecar->start_if_absent(app);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << read_file(child_log);
    const int child = pid();
    sign_in(3600);
    auto refreshed = refresh_mcp_http_runtime(app);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error() << "\n" << read_file(child_log);
    EXPECT_EQ(pid(), child);
    EXPECT_EQ(app.mcp_sidecar->next_generation(), 3u);
    app.mcp_sidecar->stop();
    EXPECT_TRUE(process_gone(child));
    const std::string log = read_file(child_log);
    EXPECT_NE(log.find("[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:"), std::string::npos) << log;
    EXPECT_EQ(log.find("access-token-1"), std::string::npos) << "the token never reaches the log";
}

// A runtime that never starts the sidecar the first two times (it sleeps):
// the background start fails, is tried again on the back-off and ends with a
// gateway that answers, with nobody's help. The first line's window is long
// enough for Node's own start on a loaded machine (four busy loops sharing
// the test's two cores); the sleeping tries outlast it whatever the load. On
// a machine loaded further still, a third try may miss the window as well and
// a later one answer: what counts is that the tries go on until one does.
TEST_F(McpHttpSidecarTest, ASlowRuntimeStillGetsAListeningGateway) {
    const fs::path tree = tmp / "Slow" / "Contents";
    write_file(tree / "MacOS" / "halvix", "placeholder of the main executable\n", fs::perms(0755));
    fs::create_directories(tree / "Resources");
    fs::create_directory_symlink(fs::path(HALVIX_APP_ROOT) / "Contents" / "Resources" / "sidecar",
                                 tree / "Resources" / "sidecar");
    const fs::path node = fs::canonical(fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix-node");
    write_file(tree / "MacOS" / "halvix-node",
               "#!/bin/bash\n"
               "echo \"$$\" >> \"$FAKE_OUT/pids\"\n"
               "if [ \"$(wc -l < \"$FAKE_OUT/pids\")\" -le 2 ]; then sleep 300; fi\n"
               "exec " + node.string() + " \"$@\"\n",
               fs::perms(0755));
    SidecarSettings s = settings();
    s.executable = tree / "MacOS" / "halvix";
    s.port = test_support::free_loopback_port();
    ASSERT_NE(s.port, 0);
    // Its first line is due within 10 s: the sleeping starts fail.
    s.alive_timeout = 10s;
    s.restart = SidecarRestartPolicy{};
    s.restart.first_delay = 100ms;
    app = make_app(s);
    auto tasks = std::make_shared<handle::BackgroundTasks>();
    auto blocking = std::make_shared<handle::BlockingPool>(2);
    app.tasks = tasks;
    app.blocking = blocking;

    start_mcp_http_sidecar_in_background(app);
    EXPECT_TRUE(eventually([&] { return test_support::answers_mcp_initialize(s.port); }, 120s)) << read_file(child_log);
    EXPECT_GE(spawned(), 3u) << read_file(child_log);
    const std::string log = read_file(child_log);
    EXPECT_NE(log.find("[WARN] MCP HTTP sidecar is not running: MCP HTTP sidecar showed no sign of life within 10 s; "
                       "next try in 100 ms\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; next try in 200 ms\n"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("[INFO] MCP HTTP sidecar listening on 127.0.0.1:{}\n", s.port)), std::string::npos);
    EXPECT_TRUE(tasks->wait_idle(20s));
}

// The application's own port. Registered apart (tests/CMakeLists.txt): as
// root it runs in a network namespace of its own, so that nothing else on the
// machine (a running application, another test) holds the port; elsewhere it
// holds a resource lock, so that no other test binds the port meanwhile.
// Registered without the lock, it is skipped when its namespace is refused.
TEST_F(McpHttpSidecarTest, DISABLED_RealSidecarListensOnTheApplicationsPort) {
    if (const auto refused = test_support::loopback_for_port_test()) GTEST_SKIP() << *refused;
    SidecarSettings s = settings();
    s.executable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
    s.port = kSidecarPort;
    s.apply_timeout = 10s;
    s.ready_timeout = 10s;
    app = make_app(s);
    auto started = app.mcp_sidecar->start_if_absent(app);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << read_file(child_log);
    app.mcp_sidecar->stop();
    const std::string log = read_file(child_log);
    EXPECT_NE(log.find("[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] MCP HTTP sidecar listening on 127.0.0.1:33420\n"), std::string::npos);
}

// The sidecar of the build's application tree on the application's own
// port, killed from outside again and again while the supervisor runs with a
// short back-off. Registered apart (tests/CMakeLists.txt) as the test above.
TEST_F(McpHttpSidecarTest, DISABLED_RealSidecarKilledAgainAndAgainComesBack) {
    if (const auto refused = test_support::loopback_for_port_test()) GTEST_SKIP() << *refused;
    SidecarSettings s = settings();
    s.executable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
    s.port = kSidecarPort;
    s.apply_timeout = 10s;
    s.ready_timeout = 10s;
    s.restart = SidecarRestartPolicy{};
    s.restart.first_delay = 5ms;
    s.restart.max_delay = 40ms;
    app = make_app(s);
    auto started = app.mcp_sidecar->start_if_absent(app);
    ASSERT_TRUE(started.has_value()) << started.error() << "\n" << read_file(child_log);
    ASSERT_TRUE(test_support::answers_mcp_initialize(kSidecarPort));

    constexpr int kKills = 100;
    for (int i = 0; i < kKills; ++i) {
        SCOPED_TRACE(i);
        const int dead = pid();
        ASSERT_EQ(::kill(dead, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return app.mcp_sidecar->pid().value_or(dead) != dead; }, 60s))
            << read_file(child_log);
        EXPECT_FALSE(zombie_of_ours(dead));
        EXPECT_TRUE(eventually([&] { return group_members(dead).empty(); }))
            << "no process of the dead child's group is left";
        EXPECT_TRUE(eventually([&] { return test_support::answers_mcp_initialize(kSidecarPort); }, 60s)) << read_file(child_log);
    }
    const std::string log = read_file(child_log);
    std::size_t ended = 0;
    for (std::size_t at = log.find("[WARN] MCP HTTP sidecar ended: signal 9 (SIGKILL); restarting in ");
         at != std::string::npos; at = log.find("[WARN] MCP HTTP sidecar ended: signal 9 (SIGKILL)", at + 1)) {
        ++ended;
    }
    EXPECT_EQ(ended, static_cast<std::size_t>(kKills));
    const int last = pid();
    app.mcp_sidecar->stop();
    EXPECT_FALSE(zombie_of_ours(last));
    EXPECT_TRUE(eventually([&] { return group_members(last).empty(); }));
}

}  // namespace
}  // namespace halvix::application::desktop_runtime
