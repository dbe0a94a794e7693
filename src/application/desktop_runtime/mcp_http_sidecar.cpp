#include "application/desktop_runtime/mcp_http_sidecar.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/desktop_runtime/mcp_runtime.hpp"
#include "common/try.hpp"
#include "infrastructure/cloud_endpoint.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::desktop_runtime {

namespace {

namespace logging = infrastructure::logging;
namespace protocol = infrastructure::sidecar_protocol;
namespace process = platform::process;
using common::json::Json;
using domain::runtime::AliveSignal;
using domain::runtime::ReadySignal;
using domain::runtime::RuntimeApplyResult;

// The stdio launcher's switch; the HTTP sidecar must never see it.
constexpr std::string_view kStdioModeVariable = "HALVIX_MCP_RUNTIME_CONTROL_STDIN";

// How long a child whose standard error has ended may take to end itself
// before a failed start takes it for one that runs on.
constexpr std::chrono::milliseconds kEndGrace{2000};

std::unexpected<std::string> abandon(process::Child& child, std::string error) {
    child.kill();
    (void)child.wait();
    return std::unexpected(std::move(error));
}

std::string delay_text(std::chrono::nanoseconds delay) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    return fmt::format("{} ms", ms);
}

void append_supervisor_line(const std::string& line) {
    const fs::path folder = logging::default_log_directory().value_or(fs::path());
    logging::append_stdio_line(folder, line);
}

// Kills the group of a child (which leads one) when a stop is requested. It
// must go before the child is reaped: its end waits for a kill in progress,
// and no kill comes after it.
class KillOnStop {
public:
    KillOnStop(const std::stop_token& stop, int pid) : callback_(stop, [pid] { process::kill_group(pid); }) {}

private:
    std::stop_callback<std::function<void()>> callback_;
};

}  // namespace

// ---------------------------------------------------------------------------
// McpHttpSidecar

McpHttpSidecar::McpHttpSidecar(process::Child child, platform::pipe_io::OwnedFd control,
                               common::channel::Receiver<RuntimeApplyResult> results,
                               common::channel::Receiver<ReadySignal> ready, std::chrono::milliseconds apply_timeout)
    : results_(std::move(results)),
      ready_(std::move(ready)),
      control_(std::move(control)),
      child_(std::move(child)),
      apply_timeout_(apply_timeout) {}

std::expected<void, std::string> McpHttpSidecar::apply_runtime(const Json& projection) {
    const std::uint64_t generation = next_generation_;
    if (next_generation_ != std::numeric_limits<std::uint64_t>::max()) ++next_generation_;
    protocol::PipeWriter writer(control_.get(), apply_timeout_);
    if (auto written = protocol::write_runtime_control_frame(writer, projection, generation); !written) {
        return written;
    }
    if (auto answered = protocol::wait_for_runtime_result(results_, generation, apply_timeout_); !answered) {
        return answered;
    }
    last_applied_ = projection;
    return {};
}

void McpHttpSidecar::kill_and_reap() {
    child_.kill();
    (void)child_.wait();
}

std::string McpHttpSidecar::exit_description() const {
    const int code = child_.exit_code();
    if (!child_.reaped() || code < 0) return "unknown";
    if (child_.ended_by_signal()) return fmt::format("signal {} ({})", code - 128, process::signal_name(code - 128));
    return fmt::format("exit code {}", code);
}

std::unexpected<std::string> McpHttpSidecar::abandon_start(std::string error) {
    // Its standard error has ended (before its first line: no error yet; or
    // the reader with it, which drops its senders one after the other) or its
    // standard input is closed: the child has most likely ended, which says
    // more than the wait or the write that noticed it.
    if (error.empty() || results_.disconnected() || ready_.disconnected() ||
        error == protocol::kFrameWriteFailed) {
        const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
        for (;;) {
            auto ended = child_.try_wait();
            if (!ended || ended->has_value() || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (child_.reaped()) {
            error = fmt::format(fmt::runtime(kSidecarEndedDuringStart), exit_description());
        } else if (error.empty()) {
            error = std::string(kSidecarClosedStderr);
        }
    }
    kill_and_reap();
    return std::unexpected(std::move(error));
}

bool McpHttpSidecar::wait_reader_done(std::chrono::milliseconds timeout) {
    // The reader drops its senders when it ends; what it sent before is drained.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto received = ready_.receive_until(deadline);
        const auto* error = std::get_if<common::channel::RecvError>(&received);
        if (error == nullptr) continue;
        return *error == common::channel::RecvError::Disconnected;
    }
}

// ---------------------------------------------------------------------------
// Starting

std::expected<void, std::string> wait_for_mcp_http_sidecar(common::channel::Receiver<ReadySignal>& ready,
                                                           std::chrono::milliseconds timeout, std::uint16_t port) {
    auto received = ready.receive_for(timeout);
    if (std::holds_alternative<ReadySignal>(received)) return {};
    return std::unexpected(fmt::format(fmt::runtime(kSidecarNotListening), kSidecarHost, port));
}

std::expected<McpHttpSidecar, std::string> start_mcp_http_sidecar_with_projection(Json projection,
                                                                                  const SidecarSettings& settings,
                                                                                  std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(std::string(kSidecarStopped));
    auto runtime = checked_runtime_paths(settings.executable);
    HALVIX_TRY(runtime);
    auto log_folder = logging::default_log_directory();
    HALVIX_TRY(log_folder);
    std::optional<fs::path> database_file = settings.database_file;
    if (!database_file) {
        // Resolved now so that the reader never reads the environment itself.
        if (auto resolved = infrastructure::sqlite::database_path()) database_file = std::move(*resolved);
    }

    process::SpawnOptions options;
    options.executable = runtime->executable;
    options.args = {runtime->script.string()};
    options.env_set = {{"HALVIX_MCP_HTTP_SERVER", "1"}, {"HALVIX_MCP_HTTP_PORT", std::to_string(settings.port)}};
    options.env_remove = {std::string(kStdioModeVariable)};
    options.pipe_stdin = true;
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    // Its upstream STDIO servers go with it when the group is killed.
    options.new_process_group = true;
    auto spawned = process::spawn(options);
    if (!spawned) return std::unexpected(fmt::format(fmt::runtime(kSidecarSpawnFailed), spawned.error()));
    process::Child child = std::move(*spawned);
    std::optional<KillOnStop> kill_on_stop(std::in_place, stop, static_cast<int>(child.pid()));

    platform::pipe_io::OwnedFd child_stderr = child.release_stderr();
    if (!child_stderr.valid()) {
        kill_on_stop.reset();
        return abandon(child, std::string(kSidecarNoStderr));
    }
    platform::pipe_io::OwnedFd control = child.release_stdin();
    if (!control.valid()) {
        kill_on_stop.reset();
        return abandon(child, std::string(kSidecarNoControlChannel));
    }

    auto [result_sender, results] = common::channel::make_channel<RuntimeApplyResult>();
    auto [ready_sender, ready] = common::channel::make_channel<ReadySignal>();
    auto [alive_sender, alive] = common::channel::make_channel<AliveSignal>();
    try {
        protocol::SidecarStderrReader reader{std::move(child_stderr), std::move(result_sender),
                                             std::move(ready_sender), *log_folder, std::move(database_file)};
        reader.alive = std::move(alive_sender);
        // Detached: it ends by itself when the child's standard error ends.
        std::thread(protocol::run_sidecar_stderr_reader, std::move(reader)).detach();
    } catch (const std::exception& e) {
        // Without its reader the child could be neither confirmed nor supervised.
        kill_on_stop.reset();
        return abandon(child, fmt::format(fmt::runtime(kSidecarReaderFailed), e.what()));
    }

    McpHttpSidecar sidecar(std::move(child), std::move(control), std::move(results), std::move(ready),
                           settings.apply_timeout);
    // The runtime's own start (slow on a loaded machine) ends at the child's
    // first line; the frame and the windows for the answers follow it.
    auto first_line = alive.receive_until(std::chrono::steady_clock::now() + settings.alive_timeout, stop);
    if (const auto* error = std::get_if<common::channel::RecvError>(&first_line)) {
        kill_on_stop.reset();
        switch (*error) {
            case common::channel::RecvError::Timeout:
                return sidecar.abandon_start(
                    fmt::format(fmt::runtime(kSidecarNoSignOfLife), delay_text(settings.alive_timeout)));
            case common::channel::RecvError::Stopped:
                sidecar.kill_and_reap();
                return std::unexpected(std::string(kSidecarStopped));
            case common::channel::RecvError::Disconnected:
                return sidecar.abandon_start(std::string());
        }
    }
    if (auto applied = sidecar.apply_runtime(projection); !applied) {
        kill_on_stop.reset();
        return sidecar.abandon_start(applied.error());
    }
    if (auto listening = wait_for_mcp_http_sidecar(sidecar.ready_, settings.ready_timeout, settings.port);
        !listening) {
        kill_on_stop.reset();
        return sidecar.abandon_start(listening.error());
    }
    kill_on_stop.reset();
    auto folder = logging::default_log_directory();
    if (!folder || stop.stop_requested()) {
        sidecar.kill_and_reap();
        return std::unexpected(folder ? std::string(kSidecarStopped) : folder.error());
    }
    logging::append_stdio_line(*folder, fmt::format(fmt::runtime(kSidecarListeningLine), kSidecarHost, settings.port));
    return sidecar;
}

namespace {

// A start for the operation `stop`, with its projection or the error that
// kept it from being built: a child that started although a stop came is
// killed, and the start fails with kSidecarStopped.
std::expected<McpHttpSidecar, std::string> start_unless_stopped(std::expected<Json, std::string> projection,
                                                                const SidecarSettings& settings,
                                                                const std::stop_token& stop) {
    if (!projection) return std::unexpected(std::move(projection.error()));
    auto started = start_mcp_http_sidecar_with_projection(std::move(*projection), settings, stop);
    if (started && stop.stop_requested()) {
        started->kill_and_reap();
        return std::unexpected(std::string(kSidecarStopped));
    }
    return started;
}

}  // namespace

// ---------------------------------------------------------------------------
// The state

McpHttpSidecarState::ProjectionSource McpHttpSidecarState::projection_source(const handle::AppHandle& app) {
    if (!app.auth) return [] { return mcp_runtime_projection(std::nullopt); };
    const std::string& configured = app.configuration().public_api_base;
    std::string base =
        configured.empty() ? std::string(infrastructure::cloud_endpoint::built_in_public_api_base()) : configured;
    return [auth = app.auth, clock = &app.wall_clock(), base = std::move(base)] {
        return mcp_runtime_projection(std::nullopt, *auth, *clock, base);
    };
}

std::optional<std::stop_token> McpHttpSidecarState::begin_operation(std::uint64_t stops) {
    const std::lock_guard guard(progress_mutex_);
    if (ended_.load() || stops_.load() != stops) return std::nullopt;
    progress_ = std::stop_source();
    return progress_.get_token();
}

McpHttpSidecarState::McpHttpSidecarState(SidecarSettings settings)
    : settings_(std::move(settings)), next_delay_(settings_.restart.first_delay) {}

McpHttpSidecarState::~McpHttpSidecarState() {
    stop();
    supervisor_.request_stop();
    if (supervisor_.joinable()) supervisor_.join();
}

std::chrono::nanoseconds McpHttpSidecarState::uptime_now() const {
    if (settings_.restart.uptime_clock) return settings_.restart.uptime_clock();
    return std::chrono::steady_clock::now().time_since_epoch();
}

void McpHttpSidecarState::cancel_restart() {
    restart_.reset();
    backoff_cancel_.request_stop();
    changed_.notify_all();
}

void McpHttpSidecarState::store(McpHttpSidecar sidecar) {
    sidecar_.emplace(std::move(sidecar));
    ++stored_serial_;
    stored_since_ = uptime_now();
    cancel_restart();
    ensure_supervisor();
}

void McpHttpSidecarState::ensure_supervisor() {
    if (supervisor_.joinable()) return;
    try {
        supervisor_ = std::jthread([this](std::stop_token stop) { supervise(std::move(stop)); });
    } catch (const std::exception& e) {
        const fs::path folder = logging::default_log_directory().value_or(fs::path());
        logging::append_stdio_line(folder, fmt::format(fmt::runtime(kSidecarUnsupervisedLine), e.what()));
    }
}

std::chrono::nanoseconds McpHttpSidecarState::take_delay() {
    const auto delay = next_delay_;
    next_delay_ = delay >= settings_.restart.max_delay / 2 ? settings_.restart.max_delay : delay * 2;
    return std::min(delay, settings_.restart.max_delay);
}

void McpHttpSidecarState::supervise(std::stop_token stop) {
    std::uint64_t watched = 0;
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        changed_.wait(lock, stop, [&] { return restart_.has_value() || (sidecar_ && stored_serial_ != watched); });
        if (stop.stop_requested()) return;
        if (restart_) {
            restart_after_backoff(lock, stop);
            continue;
        }
        watched = stored_serial_;
        auto watch = sidecar_->exit_watch();
        if (!watch) {
            // Reaped already: killed by a refresh whose replacement failed.
            if (sidecar_->reaped()) {
                bury(lock);
            } else {
                append_supervisor_line(fmt::format(fmt::runtime(kSidecarUnsupervisedLine), watch.error()));
            }
            continue;
        }
        // A stop or a refresh kills the child it removes, so this wait always ends.
        lock.unlock();
        auto ended = watch->wait();
        lock.lock();
        if (!ended) {
            append_supervisor_line(fmt::format(fmt::runtime(kSidecarUnsupervisedLine), ended.error()));
            continue;
        }
        // Replaced or stopped meanwhile: its successor (if any) is watched next.
        if (!sidecar_ || stored_serial_ != watched) continue;
        bury(lock);
    }
}

void McpHttpSidecarState::bury(std::unique_lock<std::timed_mutex>& lock) {
    (void)lock;
    McpHttpSidecar dead = std::move(*sidecar_);
    sidecar_.reset();
    // Its group goes with it: no upstream server is left behind without its sidecar.
    dead.kill_and_reap();
    if (uptime_now() - stored_since_ >= settings_.restart.reset_after) next_delay_ = settings_.restart.first_delay;
    const auto delay = take_delay();
    restart_ = PendingRestart{dead.last_applied(), delay};
    append_supervisor_line(
        fmt::format(fmt::runtime(kSidecarEndedLine), dead.exit_description(), delay_text(delay)));
}

void McpHttpSidecarState::restart_after_backoff(std::unique_lock<std::timed_mutex>& lock, const std::stop_token& stop) {
    backoff_cancel_ = std::stop_source();
    std::stop_source cancel = backoff_cancel_;
    const auto delay = restart_->delay;
    lock.unlock();
    {
        const std::stop_callback forward(stop, [&cancel] { cancel.request_stop(); });
        const common::sleeper::Sleeper& sleeper =
            settings_.restart.sleeper != nullptr ? *settings_.restart.sleeper : common::sleeper::real_sleeper();
        (void)sleeper.sleep_for(delay, cancel.get_token());
    }
    const std::uint64_t stops = stops_.load();
    lock.lock();
    // A stop, a start or a refresh came first: nothing to restart.
    if (stop.stop_requested() || !restart_ || sidecar_ || cancel.stop_requested()) return;
    const auto operation = begin_operation(stops);
    if (!operation) {
        // After the end nothing is tried again.
        if (ended_.load()) restart_.reset();
        return;
    }
    const bool retry = !restart_->projection.has_value();
    std::expected<Json, std::string> projection = std::unexpected(std::string(kSidecarStateMissing));
    if (!retry) {
        projection = *restart_->projection;
    } else if (projection_source_) {
        projection = projection_source_();
    }
    auto started = start_unless_stopped(std::move(projection), settings_, *operation);
    if (started) {
        store(std::move(*started));
        return;
    }
    // A stop ended this start: it cancels the next try too once it has the lock.
    if (operation->stop_requested()) return;
    restart_->delay = take_delay();
    append_supervisor_line(fmt::format(fmt::runtime(retry ? kSidecarStartFailedLine : kSidecarRestartFailedLine),
                                       started.error(), delay_text(restart_->delay)));
}

bool McpHttpSidecarState::restart_pending() {
    const std::lock_guard lock(mutex_);
    return restart_.has_value();
}

std::expected<bool, std::string> McpHttpSidecarState::start_if_absent(const handle::AppHandle& app) {
    const std::uint64_t stops = stops_.load();
    const std::lock_guard lock(mutex_);
    const auto operation = begin_operation(stops);
    if (!operation) return std::unexpected(std::string(kSidecarStopped));
    if (sidecar_) return false;
    auto started = start_unless_stopped(projection_source(app)(), settings_, *operation);
    HALVIX_TRY(started);
    store(std::move(*started));
    return true;
}

std::expected<bool, std::string> McpHttpSidecarState::start_or_retry(const handle::AppHandle& app) {
    const std::uint64_t stops = stops_.load();
    const std::lock_guard lock(mutex_);
    const auto operation = begin_operation(stops);
    if (!operation) return std::unexpected(std::string(kSidecarStopped));
    if (sidecar_) return false;
    projection_source_ = projection_source(app);
    auto projection = projection_source_();
    auto started = start_unless_stopped(std::move(projection), settings_, *operation);
    if (started) {
        store(std::move(*started));
        return true;
    }
    // A stop ended this start: nothing is tried again.
    if (operation->stop_requested()) return std::unexpected(std::string(kSidecarStopped));
    // A dead child's restart already pending keeps its projection and its back-off.
    if (!restart_) {
        restart_ = PendingRestart{std::nullopt, take_delay()};
        ensure_supervisor();
        changed_.notify_all();
    }
    append_supervisor_line(
        fmt::format(fmt::runtime(kSidecarStartFailedLine), started.error(), delay_text(restart_->delay)));
    return std::unexpected(started.error());
}

std::expected<void, std::string> McpHttpSidecarState::refresh(const handle::AppHandle& app) {
    const std::uint64_t stops = stops_.load();
    const std::lock_guard lock(mutex_);
    const auto operation = begin_operation(stops);
    if (!operation) return std::unexpected(std::string(kSidecarStopped));
    auto projection = projection_source(app)();
    HALVIX_TRY(projection);
    if (!sidecar_) {
        auto started = start_unless_stopped(std::move(*projection), settings_, *operation);
        if (!started) {
            // What ended this child goes beside the other starts' ends.
            if (!operation->stop_requested()) {
                append_supervisor_line(fmt::format(fmt::runtime(kSidecarNotRunningLine), started.error()));
            }
            return std::unexpected(started.error());
        }
        store(std::move(*started));
        return {};
    }
    std::expected<void, std::string> applied;
    if (sidecar_->reaped()) {
        applied = sidecar_->apply_runtime(*projection);
    } else {
        const KillOnStop kill_on_stop(*operation, sidecar_->pid());
        applied = sidecar_->apply_runtime(*projection);
    }
    if (applied) return {};
    // The stop takes the (killed) child out once it has the lock.
    if (operation->stop_requested()) return std::unexpected(std::string(kSidecarStopped));

    // The child refused the projection, did not confirm it or is gone: a new one
    // takes over with the last projection the old one accepted.
    Json previous = sidecar_->last_applied();
    sidecar_->kill_and_reap();
    auto replacement = start_unless_stopped(std::move(previous), settings_, *operation);
    if (!replacement) {
        // The killed sidecar stays until the supervisor takes it out and
        // restarts it after a back-off, or the next refresh replaces it.
        return std::unexpected(
            fmt::format(fmt::runtime(kSidecarRestoreFailed), applied.error(), replacement.error()));
    }
    store(std::move(*replacement));
    return applied;
}

void McpHttpSidecarState::stop() {
    {
        // An operation in progress ends (its child killed now, a start's wait
        // for the child's first line ended) and stores nothing.
        const std::lock_guard guard(progress_mutex_);
        stops_.fetch_add(1);
        progress_.request_stop();
    }
    std::optional<McpHttpSidecar> taken;
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        // One still waiting for something else (the keyring, say) is left to the process's end.
        if (!lock.try_lock_for(settings_.stop_wait)) return;
        cancel_restart();
        if (!sidecar_) return;
        taken.emplace(std::move(*sidecar_));
        sidecar_.reset();
        taken->kill_and_reap();
    }
    // The lines the child wrote before it died still reach the log.
    (void)taken->wait_reader_done(std::chrono::seconds(1));
}

void McpHttpSidecarState::end() {
    {
        const std::lock_guard guard(progress_mutex_);
        ended_.store(true);
    }
    stop();
}

std::optional<int> McpHttpSidecarState::pid() {
    const std::lock_guard lock(mutex_);
    if (!sidecar_) return std::nullopt;
    return sidecar_->pid();
}

std::optional<std::uint64_t> McpHttpSidecarState::next_generation() {
    const std::lock_guard lock(mutex_);
    if (!sidecar_) return std::nullopt;
    return sidecar_->next_generation();
}

// ---------------------------------------------------------------------------
// Refreshing and the background start

std::expected<void, std::string> refresh_mcp_http_runtime(const handle::AppHandle& app) {
    std::expected<void, std::string> result;
    if (app.mcp_sidecar) {
        result = app.mcp_sidecar->refresh(app);
    } else {
        result = std::unexpected(std::string(kSidecarStateMissing));
    }
    app.emit_event(kRuntimeUpdateEvent, Json{{"status", result ? "applied" : "failed"}});
    if (!result) log(app, logging::Level::Warn, kRuntimeUpdateFailedMessage, Json{{"error", result.error()}});
    return result;
}

std::expected<void, std::string> refresh_mcp_http_runtime_async(const handle::AppHandle& app) {
    if (!app.blocking) return refresh_mcp_http_runtime(app);
    auto ran = app.blocking->run([app] { return refresh_mcp_http_runtime(app); });
    if (!ran) return std::unexpected(fmt::format(fmt::runtime(kRefreshTaskFailed), ran.error()));
    return *ran;
}

namespace {

void start_and_report(const handle::AppHandle& app) {
    // A failed start is logged, with its next try, by the state itself.
    std::expected<void, std::string> started = std::unexpected(std::string(kSidecarStateMissing));
    if (app.mcp_sidecar) {
        auto state = app.mcp_sidecar;
        if (app.blocking) {
            auto ran = app.blocking->run([state, app] { (void)state->start_or_retry(app); });
            if (ran) {
                started = {};
            } else {
                started = std::unexpected(fmt::format(fmt::runtime(kStartTaskFailed), ran.error()));
            }
        } else {
            (void)state->start_or_retry(app);
            started = {};
        }
    }
    if (started) return;
    // Without a log folder the line goes to the working directory.
    const fs::path folder = logging::default_log_directory().value_or(fs::path());
    logging::append_stdio_line(folder, fmt::format(fmt::runtime(kSidecarNotRunningLine), started.error()));
}

}  // namespace

void start_mcp_http_sidecar_in_background(const handle::AppHandle& app) {
    if (app.tasks) {
        (void)app.tasks->spawn([app](std::stop_token) { start_and_report(app); });
        return;
    }
    try {
        std::thread([app] { start_and_report(app); }).detach();
    } catch (const std::exception& e) {
        const fs::path folder = logging::default_log_directory().value_or(fs::path());
        logging::append_stdio_line(
            folder, fmt::format(fmt::runtime(kSidecarNotRunningLine),
                                fmt::format(fmt::runtime(kStartTaskFailed), e.what())));
    }
}

}  // namespace halvix::application::desktop_runtime
