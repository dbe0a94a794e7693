#pragma once
// The MCP HTTP sidecar: the one long-lived sidecar of the desktop
// application, serving MCP over HTTP on 127.0.0.1:33420.
//
// The supervisor starts the child with the runtime projection: once the child
// shows its first sign of life (its first standard-error line, at most 60 s
// after the spawn, so that the runtime's own start on a loaded machine does not
// count), the first frame must be answered "applied" within 5 s, then the
// readiness line must follow within 5 s. It applies newer projections with
// rising generations, and replaces a child that rejects a projection, leaves it
// unconfirmed or has died by a new one running the last projection the old
// child accepted. The child leads a process group of its own: killing it kills
// its upstream STDIO servers too.
//
// A supervisor thread watches the stored child. When it ends without being
// stopped or replaced, its process group is killed, it is reaped, its end is
// logged, and after a back-off (1 s, doubling up to 60 s; 1 s again when the
// child had been up for 10 minutes) a new child starts with the last projection
// the dead one accepted. The background start that fails is tried again on the
// same back-off, with the projection built afresh each time. A stop, a refresh
// or a start that stores a child meanwhile cancels the pending restart.
//
// The application's end (end()) stops it for good: a start, refresh, restart
// or retry that would begin afterwards does not.
//
// The stop never waits long for the state's lock: it first asks the start,
// refresh, restart or retry in progress to stop (the child that operation
// works with is killed at once, and it stores nothing), then waits for the
// lock at most SidecarSettings::stop_wait. An operation still holding the lock
// then (a projection build waiting for the keyring, say) is left to the
// process's end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/channel.hpp"
#include "common/json.hpp"
#include "common/sleeper.hpp"
#include "domain/runtime.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::desktop_runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kSidecarHost = "127.0.0.1";
inline constexpr std::uint16_t kSidecarPort = 33420;
inline constexpr std::chrono::milliseconds kSidecarApplyTimeout{5000};
inline constexpr std::chrono::milliseconds kSidecarReadyTimeout{5000};
// From the spawn to the child's first standard-error line.
inline constexpr std::chrono::milliseconds kSidecarAliveTimeout{60000};
inline constexpr std::string_view kRuntimeUpdateEvent = "mcp-runtime-update";

inline constexpr std::string_view kSidecarSpawnFailed = "MCP HTTP sidecarを起動できませんでした: {}";
inline constexpr std::string_view kSidecarNoStderr = "MCP HTTP sidecarのstderrを取得できませんでした";
inline constexpr std::string_view kSidecarNoControlChannel = "MCP HTTP sidecarのcontrol channelを取得できませんでした";
inline constexpr std::string_view kSidecarReaderFailed = "MCP HTTP sidecarのstderr読み取りスレッドを開始できませんでした: {}";
// Host and port.
inline constexpr std::string_view kSidecarNotListening = "MCP HTTP sidecar did not listen on {}:{}";
// How the child ended by itself before its start completed ("exit code 1").
inline constexpr std::string_view kSidecarEndedDuringStart = "MCP HTTP sidecar ended during its start: {}";
// The bound ("60 s").
inline constexpr std::string_view kSidecarNoSignOfLife = "MCP HTTP sidecar showed no sign of life within {}";
inline constexpr std::string_view kSidecarClosedStderr = "MCP HTTP sidecar closed its standard error during its start";
// A start, refresh, restart or retry that a stop ended.
inline constexpr std::string_view kSidecarStopped = "MCP HTTP sidecar was stopped";
// How long the stop waits for an operation in progress to give up the lock.
inline constexpr std::chrono::milliseconds kSidecarStopWait{2000};
// The update's error, then the replacement's.
inline constexpr std::string_view kSidecarRestoreFailed = "{}; 旧runtimeの復元にも失敗しました: {}";
inline constexpr std::string_view kRefreshTaskFailed = "MCP runtime更新タスクに失敗しました: {}";
inline constexpr std::string_view kStartTaskFailed = "MCP HTTP sidecar起動タスクに失敗しました: {}";
inline constexpr std::string_view kSidecarStateMissing = "MCP HTTP sidecar state is not registered";

// Child-process log lines.
inline constexpr std::string_view kSidecarListeningLine = "[INFO] MCP HTTP sidecar listening on {}:{}";
inline constexpr std::string_view kSidecarNotRunningLine = "[WARN] MCP HTTP sidecar is not running: {}";
// The start's error, then when it is tried again.
inline constexpr std::string_view kSidecarStartFailedLine = "[WARN] MCP HTTP sidecar is not running: {}; next try in {}";
// How the child ended ("exit code 1", "signal 9 (SIGKILL)"), then the back-off.
inline constexpr std::string_view kSidecarEndedLine = "[WARN] MCP HTTP sidecar ended: {}; restarting in {}";
// The start's error, then the next back-off.
inline constexpr std::string_view kSidecarRestartFailedLine =
    "[WARN] MCP HTTP sidecar could not be restarted: {}; next try in {}";
inline constexpr std::string_view kSidecarUnsupervisedLine = "[WARN] MCP HTTP sidecar is not supervised: {}";
// Application log (level "warn", context {"error": text}).
inline constexpr std::string_view kRuntimeUpdateFailedMessage =
    "MCP runtime update failed; previous runtime remains active";

// When a child that ended by itself is started again.
struct SidecarRestartPolicy {
    std::chrono::nanoseconds first_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(60);
    // A child up at least this long was healthy: the next back-off is the first again.
    std::chrono::nanoseconds reset_after = std::chrono::minutes(10);
    // The waits between restarts; none: real time.
    const common::sleeper::Sleeper* sleeper = nullptr;
    // A monotonic clock for the children's up time; none: the steady clock.
    std::function<std::chrono::nanoseconds()> uptime_clock;
};

// Where and how the child runs. The defaults are the application's; tests move
// the port (0: the child takes a free one), the tree and the time-outs.
struct SidecarSettings {
    std::uint16_t port = kSidecarPort;
    // A main executable whose folder holds the runtime; none: the running executable.
    std::optional<fs::path> executable;
    // How long a new child may take to write its first standard-error line; the
    // wait for its first answer counts from then.
    std::chrono::milliseconds alive_timeout = kSidecarAliveTimeout;
    std::chrono::milliseconds apply_timeout = kSidecarApplyTimeout;
    std::chrono::milliseconds ready_timeout = kSidecarReadyTimeout;
    std::chrono::milliseconds stop_wait = kSidecarStopWait;
    // The database that audit markers go to; none: the usual database path.
    std::optional<fs::path> database_file;
    SidecarRestartPolicy restart;
};

// A running HTTP sidecar and what belongs to it. Dropping it kills the child's
// process group and reaps the child (which closes its pipes).
class McpHttpSidecar {
public:
    McpHttpSidecar(McpHttpSidecar&&) noexcept = default;
    McpHttpSidecar& operator=(McpHttpSidecar&&) noexcept = default;
    McpHttpSidecar(const McpHttpSidecar&) = delete;
    McpHttpSidecar& operator=(const McpHttpSidecar&) = delete;
    ~McpHttpSidecar() = default;

    // Sends `projection` with the next generation (used up even when what
    // follows fails) and waits for the child's verdict. Applied: it becomes the
    // last applied projection. Errors: the texts of the control protocol.
    std::expected<void, std::string> apply_runtime(const common::json::Json& projection);

    // The last projection the child answered "applied" to; null before.
    [[nodiscard]] const common::json::Json& last_applied() const { return last_applied_; }
    [[nodiscard]] std::uint64_t next_generation() const { return next_generation_; }
    [[nodiscard]] int pid() const { return static_cast<int>(child_.pid()); }
    // A watch on the child's end (an error once it has been reaped).
    [[nodiscard]] std::expected<platform::process::ExitWatch, std::string> exit_watch() const {
        return child_.exit_watch();
    }

    // SIGKILL to the child's process group, then the child reaped; errors of
    // both ignored. A child already reaped is never signalled.
    void kill_and_reap();
    [[nodiscard]] bool reaped() const { return child_.reaped(); }
    // How the child ended, once reaped: "exit code N" or "signal N (SIGNAME)".
    [[nodiscard]] std::string exit_description() const;
    // Waits (at most `timeout`) until the standard-error reader has handled
    // every line the child wrote and ended. False on time-out.
    bool wait_reader_done(std::chrono::milliseconds timeout);

private:
    friend std::expected<McpHttpSidecar, std::string> start_mcp_http_sidecar_with_projection(
        common::json::Json projection, const SidecarSettings& settings, std::stop_token stop);
    McpHttpSidecar(platform::process::Child child, platform::pipe_io::OwnedFd control,
                   common::channel::Receiver<domain::runtime::RuntimeApplyResult> results,
                   common::channel::Receiver<domain::runtime::ReadySignal> ready,
                   std::chrono::milliseconds apply_timeout);
    // A start that failed with `error`: kills and reaps the child. A child that
    // had ended by itself (its standard error or input closed, its end seen
    // within a short bound) makes the error kSidecarEndedDuringStart with its
    // status.
    std::unexpected<std::string> abandon_start(std::string error);

    common::channel::Receiver<domain::runtime::RuntimeApplyResult> results_;
    common::channel::Receiver<domain::runtime::ReadySignal> ready_;
    platform::pipe_io::OwnedFd control_;
    platform::process::Child child_;
    common::json::Json last_applied_;
    std::uint64_t next_generation_ = 1;
    std::chrono::milliseconds apply_timeout_;
};

// Starts a child and feeds it `projection`: the runtime must be in place
// ("MCPランタイムが見つかりません: {path}"), the child must write its first
// standard-error line within the alive time-out (kSidecarNoSignOfLife), then
// the first frame is written and must be applied, and the readiness line seen.
// Any failure after the spawn kills and reaps the child before the error is
// returned; a child that ended by itself gives kSidecarEndedDuringStart. A stop
// request kills the child's group at once and ends the wait for its first line
// (the start then fails), and one made before the spawn gives kSidecarStopped.
std::expected<McpHttpSidecar, std::string> start_mcp_http_sidecar_with_projection(
    common::json::Json projection, const SidecarSettings& settings = {}, std::stop_token stop = {});

// Receives one ready signal (an earlier one counts) within `timeout`; else
// kSidecarNotListening with kSidecarHost and `port`.
std::expected<void, std::string> wait_for_mcp_http_sidecar(common::channel::Receiver<domain::runtime::ReadySignal>& ready,
                                                           std::chrono::milliseconds timeout, std::uint16_t port);

// The application's one sidecar slot. One lock serialises starts, refreshes,
// restarts and the stop, each held for the whole operation.
class McpHttpSidecarState {
public:
    explicit McpHttpSidecarState(SidecarSettings settings = {});
    McpHttpSidecarState(const McpHttpSidecarState&) = delete;
    McpHttpSidecarState& operator=(const McpHttpSidecarState&) = delete;
    // Stops the child and the supervisor.
    ~McpHttpSidecarState();

    // Starts a child unless one is stored (alive or not): true when it started
    // one, false when one was stored (no projection is built then).
    std::expected<bool, std::string> start_if_absent(const handle::AppHandle& app);
    // The same; a start that fails is logged (kSidecarStartFailedLine) and tried
    // again by the supervisor after the back-off, the projection built afresh
    // each time, until a child is stored (by a try, a refresh or a restart) or
    // a stop cancels it. Each failed try is logged the same way.
    std::expected<bool, std::string> start_or_retry(const handle::AppHandle& app);
    // Builds the projection and applies it; see refresh_mcp_http_runtime. A
    // child it starts (none stored) that fails is logged as kSidecarNotRunningLine.
    std::expected<void, std::string> refresh(const handle::AppHandle& app);
    // Asks the operation in progress (if any) to stop, killing its child; then,
    // once the lock is free (waiting at most the settings' stop_wait), takes
    // the sidecar out, kills its process group and reaps the child, and waits
    // briefly for its reader to log what the child wrote. A pending restart or
    // retry is cancelled. Nothing stored: nothing happens. An operation that
    // only begins afterwards runs as usual.
    void stop();
    // The application's end: stop(), and from then on no start, refresh,
    // restart or retry begins (each fails with kSidecarStopped, and nothing is
    // tried again), so that nothing starts a child while the process ends.
    void end();

    // The stored child's process id; none when nothing is stored.
    [[nodiscard]] std::optional<int> pid();
    // The generation the stored child's next frame gets; none when nothing is stored.
    [[nodiscard]] std::optional<std::uint64_t> next_generation();
    [[nodiscard]] const SidecarSettings& settings() const { return settings_; }

    // Whether a child that ended, or a start that failed, is waiting for its
    // next try (false once a stop, a start or a refresh cancelled it).
    [[nodiscard]] bool restart_pending();

private:
    using ProjectionSource = std::function<std::expected<common::json::Json, std::string>()>;

    // A dead child's successor, or the next try of a failed start, due after `delay`.
    struct PendingRestart {
        // The projection the dead child last accepted; none: built afresh.
        std::optional<common::json::Json> projection;
        std::chrono::nanoseconds delay{};
    };

    // Builds the projection of `app`'s state (its session, settings and clock) when called.
    static ProjectionSource projection_source(const handle::AppHandle& app);
    // With the lock held: the stop token of the operation that begins now, or
    // none when a stop came since `stops` was read (before the lock was asked for).
    std::optional<std::stop_token> begin_operation(std::uint64_t stops);
    // With the lock held: stores a started child for the supervisor to watch,
    // cancelling any pending restart.
    void store(McpHttpSidecar sidecar);
    void cancel_restart();
    // With the lock held: the supervisor thread, started once.
    void ensure_supervisor();
    std::chrono::nanoseconds uptime_now() const;
    // The next back-off, doubled for the one after (up to the maximum).
    std::chrono::nanoseconds take_delay();
    void supervise(std::stop_token stop);
    // With the lock held: the stored child has ended; reaps it and plans its restart.
    void bury(std::unique_lock<std::timed_mutex>& lock);
    // Waits out the pending restart's back-off (without the lock), then starts
    // the child unless that was cancelled meanwhile.
    void restart_after_backoff(std::unique_lock<std::timed_mutex>& lock, const std::stop_token& stop);

    const SidecarSettings settings_;
    std::timed_mutex mutex_;
    // Stops so far; an operation that saw fewer when it asked for the lock was
    // asked to stop before it began.
    std::atomic<std::uint64_t> stops_{0};
    // Set by end(): no operation begins from then on.
    std::atomic<bool> ended_{false};
    // The stop source of the operation holding the lock (never held across a wait).
    std::mutex progress_mutex_;
    std::stop_source progress_;
    std::condition_variable_any changed_;
    std::optional<McpHttpSidecar> sidecar_;
    // Counts the children stored; tells the watched child from its successors.
    std::uint64_t stored_serial_ = 0;
    std::chrono::nanoseconds stored_since_{};
    std::optional<PendingRestart> restart_;
    // What a retry of a failed start builds its projection with.
    ProjectionSource projection_source_;
    std::chrono::nanoseconds next_delay_;
    // Ends the back-off wait in progress.
    std::stop_source backoff_cancel_;
    std::jthread supervisor_;
};

// Rebuilds the projection and applies it to the HTTP sidecar (starting one when
// none is stored; replacing a child that rejects it, leaves it unconfirmed or
// died by one running the last accepted projection, while the result stays the
// update's error). Then "mcp-runtime-update" goes to the page with
// {"status":"applied"} or {"status":"failed"}, and a failure is logged at
// "warn". Blocking.
std::expected<void, std::string> refresh_mcp_http_runtime(const handle::AppHandle& app);

// The same on the blocking pool (inline without one), awaited; a task that
// failed gives kRefreshTaskFailed.
std::expected<void, std::string> refresh_mcp_http_runtime_async(const handle::AppHandle& app);

// Starts a task that runs start_or_retry on the blocking pool: a failed start is
// logged and tried again after the back-off until a child runs or a stop. A
// task that fails, or no state, goes to the child-process log as
// kSidecarNotRunningLine.
void start_mcp_http_sidecar_in_background(const handle::AppHandle& app);

}  // namespace halvix::application::desktop_runtime
