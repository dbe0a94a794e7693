/*
 * Serves the window process's side of the private socket. Requests from the application arrive on
 * the connection's reading thread. State::handle answers quit and message dialogs at once (each
 * dialog on a thread of its own, since it waits for the user) and queues every other call on a
 * Worker, which runs the calls in order against the real WindowShell. In the other direction, the
 * shell's lifecycle, window and tray events and the page's commands go to the application, and
 * page files are fetched from it and cached. prepare() fills the host's hooks and serve() runs the
 * shell's loop; when the loop ends, the application is told once, with the restart flag, and
 * queued work is drained.
 */
#include "application/desktop_shell/window_process/window_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "application/desktop_shell/window_process/connection.hpp"
#include "application/desktop_shell/window_process/protocol.hpp"
#include "common/encoding.hpp"
#include "common/try.hpp"
#include "platform/process.hpp"

namespace halvix::application::desktop_shell::window_process {

namespace json = common::json;
using json::Json;

namespace {

// Error text for window calls made before create_window has given the shell a main window.
constexpr std::string_view kNoWindow = "the window main does not exist";

// Runs jobs one after another on a thread of its own, in the order queued.
class Worker {
public:
    // The thread starts in the initializer list but is declared last, so the mutex, condition and
    // queue it uses are built before it runs.
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The destructor does not drop queued jobs: the loop keeps running them until the queue is
        // empty, so join() waits for every job posted before destruction.
        queued_.notify_one();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            const std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        queued_.notify_one();
    }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // Reached with an empty queue only when stopping_ is set, because the wait admits
                // no other case; with jobs left it takes the next one even while stopping.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // The job runs outside the lock, so post() from other threads, or from the job itself,
            // never blocks on a running job.
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Turns a call with no value into an answer: a success becomes a JSON null, and a failure is
// handed to HALVIX_TRY.
Result done(const std::expected<void, std::string>& result) {
    HALVIX_TRY(result);
    return OrderedJson(nullptr);
}

}  // namespace

struct WindowServer::State {
    std::chrono::milliseconds asset_timeout;
    std::unique_ptr<Connection> connection;
    handle::WindowShell* shell = nullptr;
    std::atomic<bool> restart{false};
    // Read and written only on the thread that ends the loop, so it is not guarded by the mutex.
    bool ended_told = false;  // main thread

    std::mutex mutex;  // the members below
    std::map<std::string, handle::app_config::Asset, std::less<>> assets;
    // A deque never moves its elements on emplace_back, so the strings stay where they are and the
    // views held by assets remain valid.
    std::deque<std::string> asset_bytes;  // what the assets' views point into
    std::unique_ptr<ReceivedConfig> config;
    std::vector<std::jthread> dialogs;

    std::unique_ptr<Worker> worker;

    std::optional<handle::app_config::Asset> fetch(std::string_view path) {
        {
            const std::lock_guard lock(mutex);
            // A cache hit returns the stored views, which point into asset_bytes and live as long
            // as State.
            if (auto found = assets.find(path); found != assets.end()) return found->second;
        }
        // The lock is released for the request, which may block up to asset_timeout, so other
        // threads can still read cached files meanwhile.
        auto answer = connection->request(call::kAsset, OrderedJson{{"path", std::string(path)}}, asset_timeout);
        // A failed request, an answer that is not an object or bad base64 all yield nullopt, and
        // nothing is cached, so a later fetch asks again.
        if (!answer || !answer->is_object()) return std::nullopt;
        auto bytes = common::encoding::base64_decode(text_arg(*answer, "bytes"));
        if (!bytes) return std::nullopt;
        const std::lock_guard lock(mutex);
        // Two threads may fetch the same path at once; the second to get here finds the first's
        // entry and returns it, and its own decoded bytes are dropped.
        if (auto found = assets.find(path); found != assets.end()) return found->second;
        const std::string_view kept_path = asset_bytes.emplace_back(path);
        const std::string_view kept_type = asset_bytes.emplace_back(text_arg(*answer, "type"));
        const std::string_view kept_bytes = asset_bytes.emplace_back(std::move(*bytes));
        const handle::app_config::Asset asset{kept_path, kept_type, kept_bytes};
        assets.emplace(std::string(path), asset);
        return asset;
    }

    void handle(std::string_view call, const OrderedJson& args, Connection::Reply reply) {
        if (shell == nullptr) {
            if (reply) reply(std::unexpected(std::string("the window shell is not running")));
            return;
        }
        // The services are asked for on each request, so a main window created later is seen by
        // later calls.
        const handle::DesktopServices services = shell->services();
        if (call == call::kQuit) {
            // A quit gets no reply; the application sees the process end instead.
            if (services.process) services.process->exit(0);
            return;
        }
        if (call == call::kDialogMessage) {
            auto dialog = dialog_from(args);
            // A dialog sent without a reply slot is parsed but never shown.
            if (!reply) return;
            if (!dialog || !services.dialogs) {
                reply(OrderedJson(false));
                return;
            }
            const std::lock_guard lock(mutex);
            // Each dialog gets its own jthread because show_message waits for the user; on the
            // worker it would hold back every later request. The reply is sent from that thread.
            dialogs.emplace_back([dialogs = services.dialogs, dialog = *dialog, reply] {
                reply(OrderedJson(dialogs->show_message(dialog)));
            });
            return;
        }
        // Everything else in the order it came, off the reading thread: the
        // window's requests wait for the main thread, which may be waiting
        // for a page file that this thread reads.
        worker->post([this, call = std::string(call), args, reply] {
            // serve runs on the worker thread and never on the reading thread, so a blocking
            // window call cannot stop an asset answer from being read.
            Result result = serve(call, args);
            if (reply) reply(std::move(result));
        });
    }

    // Once the loop has ended: requests still queued or waiting are refused by
    // it, and the dialogs' answers (cancelled, for those still open) are sent.
    void finish_requests() {
        // Resetting the worker joins its thread after the queue has drained.
        worker.reset();
        std::vector<std::jthread> waiting;
        {
            const std::lock_guard lock(mutex);
            // The threads are swapped out under the lock and joined after it is released, so
            // joining a dialog never happens while the mutex is held.
            waiting.swap(dialogs);
        }
        waiting.clear();
    }

    // Tells the application that this process ends (once).
    void tell_ended() {
        if (ended_told || !connection) return;
        ended_told = true;
        // restart is atomic because the host's restart hook may set it from another thread.
        connection->notify(call::kEnded, OrderedJson{{"restart", restart.load()}});
    }

    Result serve(const std::string& call, const OrderedJson& args) {
        const handle::DesktopServices services = shell->services();
        if (call == call::kEmit) {
            // The payload is converted from the ordered JSON; without a "payload" key, or when
            // args is not an object, an empty Json is emitted.
            shell->emit(text_arg(args, "name"), args.is_object() && args.contains("payload") ? Json(args["payload"]) : Json());
            return OrderedJson(nullptr);
        }
        if (call == call::kWindowCreate) return create_window(args);
        if (call.starts_with(call::kWindowPrefix)) {
            if (!services.main_window) return std::unexpected(std::string(kNoWindow));
            return window_call(*services.main_window, call, args);
        }
        if (call.starts_with(call::kTrayPrefix)) {
            if (!services.tray) return std::unexpected(std::string("there is no tray"));
            handle::TrayService& tray = *services.tray;
            if (call == call::kTrayCreate) {
                auto spec = tray_spec_from(args);
                HALVIX_TRY(spec);
                // Each tray's events carry the id it was created with, so the application can tell
                // icons apart.
                return done(tray.create(*spec, [this, id = spec->id](const handle::TrayIconEvent& event) {
                    connection->notify(call::kTrayEvent, tray_event_json(id, event));
                }));
            }
            if (call == call::kTrayExists) return OrderedJson(tray.exists(text_arg(args, "id")));
            if (call == call::kTrayRect) {
                auto rect = tray.rect(text_arg(args, "id"));
                HALVIX_TRY(rect);
                return rect_json(*rect);
            }
        }
        return std::unexpected(fmt::format("unknown call {}", call));
    }

    Result create_window(const OrderedJson& args) {
        auto received = window_config_from(args);
        HALVIX_TRY(received);
        {
            const std::lock_guard lock(mutex);
            // Calls run one at a time on the worker, so this check and the store below cannot
            // interleave with another create.
            if (config) return std::unexpected(fmt::format("a window with the label {} exists", config->config.window.label));
        }
        HALVIX_TRY(shell->create_main_window((*received)->config));
        {
            const std::lock_guard lock(mutex);
            // The config is stored only after the shell created the window, so a failed create
            // leaves room for a retry.
            config = std::move(*received);
        }
        auto window = shell->services().main_window;
        if (window) {
            window->on_event([this](handle::WindowEvent event) {
                connection->notify(call::kWindowEvent, OrderedJson{{"event", std::string(window_event_name(event))}});
                // The application answers a close request (it hides the window
                // or keeps it); the window itself stays.
                return event == handle::WindowEvent::CloseRequested;
            });
        }
        return OrderedJson(nullptr);
    }

    static Result window_call(handle::WindowService& window, std::string_view call, const OrderedJson& args) {
        if (call == call::kWindowShow) return done(window.show());
        if (call == call::kWindowHide) return done(window.hide());
        if (call == call::kWindowFocus) return done(window.set_focus());
        if (call == call::kWindowCenter) return done(window.center());
        if (call == call::kWindowSetSize) return done(window.set_size(number_arg(args, "width"), number_arg(args, "height")));
        if (call == call::kWindowSetPosition) {
            return done(window.set_position(static_cast<std::int32_t>(number_arg(args, "x")),
                                            static_cast<std::int32_t>(number_arg(args, "y"))));
        }
        if (call == call::kWindowSetSkipTaskbar) {
            // skip defaults to true: an args value that is not an object, or one without "skip",
            // hides the window from the taskbar.
            const bool skip = !args.is_object() || args.value("skip", true);
            return done(window.set_skip_taskbar(skip));
        }
        if (call == call::kWindowOuterSize) {
            auto size = window.outer_size();
            HALVIX_TRY(size);
            return OrderedJson{{"width", size->width}, {"height", size->height}};
        }
        if (call == call::kWindowScaleFactor) {
            auto scale = window.scale_factor();
            HALVIX_TRY(scale);
            return OrderedJson(*scale);
        }
        if (call == call::kWindowIsVisible) {
            auto visible = window.is_visible();
            HALVIX_TRY(visible);
            return OrderedJson(*visible);
        }
        if (call == call::kWindowMonitorFromPoint) {
            auto monitor = window.monitor_from_point(number_arg(args, "x"), number_arg(args, "y"));
            HALVIX_TRY(monitor);
            return monitor_json(*monitor);
        }
        if (call == call::kWindowPrimaryMonitor) {
            auto monitor = window.primary_monitor();
            HALVIX_TRY(monitor);
            return monitor_json(*monitor);
        }
        return std::unexpected(fmt::format("unknown call {}", call));
    }
};

WindowServer::WindowServer(platform::pipe_io::OwnedFd fd, std::chrono::milliseconds asset_timeout)
    : state_(std::make_shared<State>()) {
    state_->asset_timeout = asset_timeout;
    // The lambdas capture the raw State pointer; State owns the connection and resets it before
    // State is destroyed, so the pointer outlives every callback.
    State* raw = state_.get();
    state_->connection = std::make_unique<Connection>(
        std::move(fd),
        [raw](std::string_view call, const OrderedJson& args, Connection::Reply reply) {
            raw->handle(call, args, std::move(reply));
        },
        [raw](const std::string&) {
            // The application is gone (or asked): this process ends with it.
            if (raw->shell != nullptr) {
                // Only reachable once serve() has set the shell; a channel that closes before then
                // ends nothing here.
                if (auto process = raw->shell->services().process) process->exit(0);
            }
        });
}

WindowServer::~WindowServer() {
    // The worker goes first, so jobs that still notify over the connection finish before it
    // closes.
    state_->worker.reset();
    state_->connection.reset();  // closes the channel; the reading thread ends here
    const std::lock_guard lock(state_->mutex);
    // Clearing joins any dialog threads still open, while the mutex is held.
    state_->dialogs.clear();
}

void WindowServer::prepare(handle::WindowShellHost& host) {
    State* raw = state_.get();
    // The hooks capture the raw State pointer, so this WindowServer must outlive the shell that
    // calls them.
    host.find_asset = [raw](std::string_view path) { return raw->fetch(path); };
    host.restart = [raw] { raw->restart = true; };
    // The loop has ended: the application learns it (and whether to restart)
    // before anything of the window is taken down, and this process ends
    // there. Taking the web engine down at its end gains nothing (the
    // application's restart or exit follows), and its JavaScript engine has
    // trapped doing so; ending here leaves that to the system. The web view's
    // storage is written by the engine's own processes, which end by
    // themselves once this one is gone.
    host.loop_ended = [raw](int code, bool restart) {
        // A restart asked by the loop is combined with one the page set earlier; neither clears
        // the other.
        if (restart) raw->restart = true;
        // Drained before the notice, so dialog answers and queued replies reach the socket ahead
        // of kEnded.
        raw->finish_requests();
        raw->tell_ended();  // written whole to the socket, which the application reads to its end
        platform::process::end_process_now(code);
    };
}

void WindowServer::fail(std::string_view error) {
    // Does nothing once serve() has reset the connection.
    if (state_->connection) state_->connection->notify(call::kFailed, OrderedJson{{"error", std::string(error)}});
}

int WindowServer::serve(handle::WindowShell& shell) {
    State& state = *state_;
    state.shell = &shell;
    // Set before the connection starts, because handle() reads both shell and worker from the
    // reading thread.
    state.worker = std::make_unique<Worker>();

    handle::ShellCallbacks callbacks;
    callbacks.on_lifecycle = [&state](handle::LifecycleEvent event) {
        // The end of this process is told once its loop has ended (call::kEnded).
        if (event == handle::LifecycleEvent::Exit) return;
        state.connection->notify(call::kLifecycle, OrderedJson{{"event", std::string(lifecycle_name(event))}});
    };
    auto forward = [&state](std::string_view kind) {
        return [&state, kind](std::string_view name, const Json& args, handle::PageReply reply) {
            state.connection->call(
                call::kInvoke, OrderedJson{{"name", std::string(name)}, {"kind", std::string(kind)}, {"args", OrderedJson(args)}},
                [reply = std::move(reply)](Result result) { reply(std::move(result)); });
            // Every page command and service is claimed here; its answer comes later, when the
            // application replies to the call.
            return true;
        };
    };
    callbacks.on_invoke = forward(invoke_kind::kCommand);
    callbacks.on_service = forward(invoke_kind::kService);
    // Started only after shell and worker are set, so no request arrives before there is something
    // to serve it.
    state.connection->start();
    const int code = shell.run(std::move(callbacks));

    // tell_ended may already have run from the loop_ended hook, in which case the once-only guard
    // makes this call do nothing.
    state.tell_ended();
    state.finish_requests();
    // Resetting the connection closes the channel before shell is cleared, so the reading thread
    // has ended and its callbacks can no longer read the shell.
    state.connection.reset();  // closes the channel; the reading thread ends here
    state.shell = nullptr;
    return code;
}

}  // namespace halvix::application::desktop_shell::window_process
