#include "application/desktop_shell/window_process/proxy_shell.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "application/handle/app_config/config.hpp"
#include "application/desktop_shell/window_process/connection.hpp"
#include "application/desktop_shell/window_process/job_loop.hpp"
#include "application/desktop_shell/window_process/protocol.hpp"
#include "common/try.hpp"
#include "platform/forced_exit.hpp"
#include "platform/paths.hpp"
#include "platform/restart.hpp"
#include "platform/socket_pair.hpp"
#include "platform/termination_signals.hpp"

namespace halvix::application::desktop_shell::window_process {

namespace json = common::json;
using json::Json;

struct ProxyShell::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(ProxyOptions options_in) : options(std::move(options_in)) {}

    ProxyOptions options;
    JobLoop loop;  // the thread that builds the shell is the main thread
    std::optional<platform::process::Child> child;

    std::mutex mutex;  // the members up to the next comment
    std::optional<std::string> window_label;  // once the window "main" exists
    handle::WindowService::EventHandler window_handler;
    std::map<std::string, handle::TrayService::EventHandler, std::less<>> tray_handlers;
    std::string failure;  // what the window process said before it ended

    // Set once an update is installed: an end of the window process, however
    // it comes, restarts the application from then on.
    std::atomic<bool> restart_on_window_end{false};

    // Set before run() starts the loop; read-only afterwards.
    handle::ShellCallbacks callbacks;
    // Why an exit began.
    enum class Cause { Asked, Signal, WindowEnded };
    // Set once by the exit, on whichever thread begins it.
    std::atomic<bool> exiting{false};
    std::mutex exit_mutex;  // the members up to the next comment
    Cause cause = Cause::Asked;
    int exit_code = 0;
    bool restart = false;     // the exit ends in a restart
    bool signalled = false;   // a SIGTERM or SIGINT came

    // Last: it goes first, and its reading thread with it.
    std::unique_ptr<Connection> connection;

    Result request(std::string_view name, OrderedJson args, bool wait_for_user = false) {
        auto result = connection->request(
            name, std::move(args),
            wait_for_user ? std::nullopt : std::optional<std::chrono::milliseconds>(options.request_timeout));
        if (!result && result.error() == kChannelEnded) {
            const std::lock_guard lock(mutex);
            if (!failure.empty()) return std::unexpected(failure);
        }
        return result;
    }

    std::expected<void, std::string> act(std::string_view name, OrderedJson args = OrderedJson::object()) {
        auto result = request(name, std::move(args));
        HALVIX_TRY(result);
        return {};
    }

    template <typename T>
    std::expected<T, std::string> ask(std::string_view name, OrderedJson args = OrderedJson::object()) {
        auto result = request(name, std::move(args));
        HALVIX_TRY(result);
        if constexpr (std::is_same_v<T, bool>) {
            if (!result->is_boolean()) return std::unexpected(fmt::format("the window process sent a malformed {}", name));
            return result->template get<bool>();
        } else if constexpr (std::is_same_v<T, double>) {
            if (!result->is_number()) return std::unexpected(fmt::format("the window process sent a malformed {}", name));
            return result->template get<double>();
        } else if constexpr (std::is_same_v<T, std::optional<handle::Monitor>>) {
            return monitor_from(*result);
        } else if constexpr (std::is_same_v<T, std::optional<handle::PhysicalRect>>) {
            return rect_from(*result);
        } else {
            static_assert(std::is_same_v<T, handle::PhysicalSize>);
            const double width = number_arg(*result, "width");
            const double height = number_arg(*result, "height");
            if (!(width >= 0) || !(height >= 0)) return std::unexpected(std::string("the window process sent a malformed size"));
            return handle::PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        }
    }

    // Runs the job on the main thread (with this object, while it lives).
    template <typename F>
    void on_main(F f) {
        loop.post([weak = weak_from_this(), f = std::move(f)](bool run) mutable {
            if (!run) return;
            if (auto self = weak.lock()) f(*self);
        });
    }

    // The Exit event (once), the window process asked to end, the loop ended.
    // On the main thread, except for an exit a signal begins (watch_signals).
    // False when an exit had begun already: that one goes on, with its code.
    bool exit(int code, bool restart_after, Cause why) {
        bool restarting = false;
        {
            const std::lock_guard lock(exit_mutex);
            if (exiting.exchange(true)) return false;
            cause = why;
            exit_code = code;
            // A signal that came first ends the application: no restart.
            restart = restart_after && !signalled;
            restarting = restart;
        }
        // The deadline holds for a restart too: cut short, it still starts the
        // new process (in place of this one, its children killed first).
        if (options.exit_deadline) {
            if (restarting && !options.host.executable.empty()) {
                platform::forced_exit::arm_restart(*options.exit_deadline, options.host.executable, options.host.args,
                                                   code);
            } else {
                platform::forced_exit::arm(*options.exit_deadline, code);
            }
        }
        if (callbacks.on_lifecycle) callbacks.on_lifecycle(handle::LifecycleEvent::Exit);
        // A window process that stops reading holds this up for the grace at most.
        connection->notify(call::kQuit, OrderedJson::object(), options.exit_grace);
        loop.quit(code);
        return true;
    }

    // An update is now in place. An exit that the window's end began (and no
    // signal) becomes a restart even when it is under way: the application
    // comes back from the new folder, as it does when the window ends later.
    void update_installed() {
        restart_on_window_end = true;
        {
            const std::lock_guard lock(exit_mutex);
            if (!exiting || cause != Cause::WindowEnded || signalled || restart) return;
            restart = true;
        }
        if (options.exit_deadline && !options.host.executable.empty()) {
            platform::forced_exit::arm_restart(*options.exit_deadline, options.host.executable, options.host.args, 0);
        }
    }

    [[nodiscard]] bool restarting() {
        const std::lock_guard lock(exit_mutex);
        return restart && !signalled;
    }

    // The signal watch's thread: the first SIGTERM or SIGINT starts the exit
    // (and its deadline, counted from here, not from when the main thread
    // gets to it), or, when an exit is under way already, leaves it to go on
    // with its own code and its own deadline; either way the application
    // ends: a restart is called off. With a deadline, a second one ends the
    // process at once, with the code of the exit under way (128 + the signal
    // for one a signal began).
    void watch_signals(platform::termination_signals::Watch& watch) {
        bool first = true;
        while (const auto number = watch.wait()) {
            int code = kSignalExitBase + *number;
            {
                const std::lock_guard lock(exit_mutex);
                signalled = true;
                restart = false;
                if (exiting && cause != Cause::Signal) code = exit_code;
            }
            if (!first) {
                if (options.exit_deadline) platform::forced_exit::end_now(code);
                continue;
            }
            first = false;
            if (exiting) continue;
            // The exit runs on a thread of its own, so that this one still
            // hears a second signal while the exit's work goes on.
            try {
                std::thread([self = shared_from_this()] { self->exit_on_signal(); }).detach();
            } catch (const std::exception&) {
                if (options.exit_deadline) platform::forced_exit::arm(*options.exit_deadline, 0);
                on_main([](Impl& self) { self.exit(0, false, Cause::Signal); });
            }
        }
    }

    // The exit a signal begins: at once, not behind the job the main thread
    // runs now (a page command waiting for the database, say). The exit's
    // work ends what the application waits for; a main thread that still has
    // not come back after options.main_thread_wait leaves its job to end
    // with the process, which ends once the window process has (with an exit
    // deadline only: without one, the exit waits for the main thread).
    void exit_on_signal() {
        // An exit that began meanwhile goes on as it is.
        if (!exit(0, false, Cause::Signal)) return;
        if (!options.exit_deadline || loop.wait_ended(options.main_thread_wait)) return;
        log(kMainThreadHeldMessage, Json{{"waitedMs", options.main_thread_wait.count()}});
        // The window process was asked to end; what is left of it is killed now.
        (void)connection->wait_closed(options.exit_grace);
        platform::forced_exit::end_now(0);
    }

    void log(std::string_view message, const Json& fields) const {
        if (options.log) {
            options.log(message, fields);
        } else {
            fmt::print(stderr, "{} {}\n", message, json::dump_compact(fields));
            std::fflush(stderr);
        }
    }

    // ---- The window process's calls (on the reading thread: nothing here waits) ----

    void handle(std::string_view call, const OrderedJson& args, Connection::Reply reply) {
        if (call == call::kAsset) {
            if (reply) reply(asset_json(options.host.find_asset(text_arg(args, "path"))));
        } else if (call == call::kInvoke) {
            invoke(args, std::move(reply));
        } else if (call == call::kWindowEvent) {
            const auto event = window_event_from(text_arg(args, "event"));
            if (!event) return;
            on_main([event = *event](Impl& self) { self.window_event(event); });
        } else if (call == call::kTrayEvent) {
            auto event = tray_event_from(args);
            if (!event) return;
            on_main([id = text_arg(args, "id"), event = *event](Impl& self) {
                handle::TrayService::EventHandler handler;
                {
                    const std::lock_guard lock(self.mutex);
                    if (auto found = self.tray_handlers.find(id); found != self.tray_handlers.end()) handler = found->second;
                }
                if (handler) handler(event);
            });
        } else if (call == call::kLifecycle) {
            const auto event = lifecycle_from(text_arg(args, "event"));
            // The window process's own end comes as call::kEnded.
            if (!event || *event == handle::LifecycleEvent::Exit) return;
            on_main([event = *event](Impl& self) {
                if (!self.exiting && self.callbacks.on_lifecycle) self.callbacks.on_lifecycle(event);
            });
        } else if (call == call::kEnded) {
            const bool again = (args.is_object() && args.value("restart", false)) || restart_on_window_end.load();
            on_main([again](Impl& self) { self.exit(0, again, Cause::WindowEnded); });
        } else if (call == call::kFailed) {
            const std::lock_guard lock(mutex);
            failure = text_arg(args, "error");
        } else if (reply) {
            reply(std::unexpected(fmt::format("unknown call {}", call)));
        }
    }

    void invoke(const OrderedJson& args, Connection::Reply reply) {
        if (!reply) return;
        std::string name = text_arg(args, "name");
        const bool service = text_arg(args, "kind") == invoke_kind::kService;
        Json page_args = args.is_object() && args.contains("args") ? Json(args["args"]) : Json::object();
        loop.post([weak = weak_from_this(), name = std::move(name), service, page_args = std::move(page_args),
                   reply](bool run) {
            auto self = run ? weak.lock() : nullptr;
            if (!self) {
                reply(std::unexpected(std::string("the application is ending")));
                return;
            }
            const handle::PageInvokeHandler& handler =
                service && self->callbacks.on_service ? self->callbacks.on_service : self->callbacks.on_invoke;
            handle::PageReply page_reply = [reply](std::expected<OrderedJson, std::string> result) { reply(std::move(result)); };
            if (!handler || !handler(name, page_args, page_reply)) {
                reply(std::unexpected(fmt::format("{} {} not found", service ? "service" : "command", name)));
            }
        });
    }

    void window_event(handle::WindowEvent event) {
        handle::WindowService::EventHandler handler;
        {
            const std::lock_guard lock(mutex);
            handler = window_handler;
        }
        const bool prevented = handler ? handler(event) : false;
        // The window process keeps the window on a close request and leaves
        // the answer here: a close that nothing prevents hides it.
        if (event == handle::WindowEvent::CloseRequested && !prevented) (void)act(call::kWindowHide);
    }

    void closed(const std::string& reason) {
        on_main([reason](Impl& self) {
            if (self.exiting) return;
            std::string why;
            {
                const std::lock_guard lock(self.mutex);
                why = self.failure.empty() ? reason : self.failure;
            }
            if (self.restart_on_window_end.load()) {
                // The update is in place: the application comes back from it.
                self.log(kWindowEndedAfterUpdateMessage, Json{{"reason", why}});
                self.exit(0, true, Cause::WindowEnded);
                return;
            }
            self.log(kWindowLostMessage, Json{{"reason", why}});
            self.exit(kWindowLostExitCode, false, Cause::WindowEnded);
        });
    }
};

namespace {

class ProxyWindow final : public handle::WindowService {
public:
    ProxyWindow(std::shared_ptr<ProxyShell::Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}

    [[nodiscard]] std::string label() const override { return label_; }
    std::expected<void, std::string> show() override { return impl_->act(call::kWindowShow); }
    std::expected<void, std::string> hide() override { return impl_->act(call::kWindowHide); }
    std::expected<void, std::string> set_focus() override { return impl_->act(call::kWindowFocus); }
    std::expected<void, std::string> center() override { return impl_->act(call::kWindowCenter); }
    std::expected<void, std::string> set_size(double width, double height) override {
        return impl_->act(call::kWindowSetSize, OrderedJson{{"width", width}, {"height", height}});
    }
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
        return impl_->act(call::kWindowSetPosition, OrderedJson{{"x", x}, {"y", y}});
    }
    std::expected<handle::PhysicalSize, std::string> outer_size() override { return impl_->ask<handle::PhysicalSize>(call::kWindowOuterSize); }
    std::expected<double, std::string> scale_factor() override { return impl_->ask<double>(call::kWindowScaleFactor); }
    std::expected<bool, std::string> is_visible() override { return impl_->ask<bool>(call::kWindowIsVisible); }
    std::expected<std::optional<handle::Monitor>, std::string> monitor_from_point(double x, double y) override {
        return impl_->ask<std::optional<handle::Monitor>>(call::kWindowMonitorFromPoint, OrderedJson{{"x", x}, {"y", y}});
    }
    std::expected<std::optional<handle::Monitor>, std::string> primary_monitor() override {
        return impl_->ask<std::optional<handle::Monitor>>(call::kWindowPrimaryMonitor);
    }
    std::expected<void, std::string> set_skip_taskbar(bool skip) override {
        return impl_->act(call::kWindowSetSkipTaskbar, OrderedJson{{"skip", skip}});
    }
    void on_event(EventHandler handler) override {
        const std::lock_guard lock(impl_->mutex);
        impl_->window_handler = std::move(handler);
    }

private:
    std::shared_ptr<ProxyShell::Impl> impl_;
    std::string label_;
};

class ProxyTray final : public handle::TrayService {
public:
    explicit ProxyTray(std::shared_ptr<ProxyShell::Impl> impl) : impl_(std::move(impl)) {}

    std::expected<void, std::string> create(const handle::TrayIconSpec& spec, EventHandler handler) override {
        {
            const std::lock_guard lock(impl_->mutex);
            if (impl_->tray_handlers.contains(spec.id)) {
                return std::unexpected(fmt::format("a tray icon with the id {} exists", spec.id));
            }
            impl_->tray_handlers[spec.id] = std::move(handler);
        }
        auto made = impl_->act(call::kTrayCreate, tray_spec_json(spec));
        if (!made) {
            const std::lock_guard lock(impl_->mutex);
            impl_->tray_handlers.erase(spec.id);
        }
        return made;
    }
    [[nodiscard]] bool exists(std::string_view id) override {
        auto found = impl_->ask<bool>(call::kTrayExists, OrderedJson{{"id", std::string(id)}});
        return found && *found;
    }
    std::expected<std::optional<handle::PhysicalRect>, std::string> rect(std::string_view id) override {
        return impl_->ask<std::optional<handle::PhysicalRect>>(call::kTrayRect, OrderedJson{{"id", std::string(id)}});
    }

private:
    std::shared_ptr<ProxyShell::Impl> impl_;
};

class ProxyDialogs final : public handle::DialogService {
public:
    explicit ProxyDialogs(std::shared_ptr<ProxyShell::Impl> impl) : impl_(std::move(impl)) {}

    bool show_message(const handle::MessageDialog& dialog) override {
        // The main thread runs the application's events: it never waits for a user.
        if (impl_->loop.on_main_thread()) return false;
        auto answer = impl_->request(call::kDialogMessage, dialog_json(dialog), true);
        return answer && answer->is_boolean() && answer->get<bool>();
    }

private:
    std::shared_ptr<ProxyShell::Impl> impl_;
};

class ProxyProcess final : public handle::ProcessControl {
public:
    explicit ProxyProcess(std::shared_ptr<ProxyShell::Impl> impl) : impl_(std::move(impl)) {}
    void exit(int code) override {
        impl_->on_main([code](ProxyShell::Impl& self) { self.exit(code, false, ProxyShell::Impl::Cause::Asked); });
    }
    void restart() override {
        impl_->on_main([](ProxyShell::Impl& self) { self.exit(0, true, ProxyShell::Impl::Cause::Asked); });
    }
    void update_installed() override { impl_->update_installed(); }

private:
    std::shared_ptr<ProxyShell::Impl> impl_;
};

}  // namespace

ProxyShell::ProxyShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProxyShell::~ProxyShell() {
    // The window process ends with its channel.
    impl_->connection->close();
    if (impl_->child && !impl_->child->reaped()) {
        if (!impl_->connection->wait_closed(impl_->options.exit_grace)) impl_->child->kill();
        (void)impl_->child->wait();
    }
}

handle::DesktopServices ProxyShell::services() {
    handle::DesktopServices services;
    services.dialogs = std::make_shared<ProxyDialogs>(impl_);
    services.tray = std::make_shared<ProxyTray>(impl_);
    services.process = std::make_shared<ProxyProcess>(impl_);
    const std::lock_guard lock(impl_->mutex);
    if (impl_->window_label) services.main_window = std::make_shared<ProxyWindow>(impl_, *impl_->window_label);
    return services;
}

std::expected<void, std::string> ProxyShell::create_main_window(const handle::app_config::AppConfig& config) {
    {
        const std::lock_guard lock(impl_->mutex);
        if (impl_->window_label) return std::unexpected(fmt::format("a window with the label {} exists", config.window.label));
    }
    if (auto created = impl_->act(call::kWindowCreate, window_config_json(config)); !created) return created;
    const std::lock_guard lock(impl_->mutex);
    impl_->window_label = std::string(config.window.label);
    return {};
}

void ProxyShell::emit(std::string_view name, const Json& payload) {
    impl_->connection->notify(call::kEmit, OrderedJson{{"name", std::string(name)}, {"payload", OrderedJson(payload)}});
}

std::optional<int> ProxyShell::window_pid() const {
    if (!impl_->child) return std::nullopt;
    return static_cast<int>(impl_->child->pid());
}

int ProxyShell::run(handle::ShellCallbacks callbacks) {
    Impl& impl = *impl_;
    impl.callbacks = std::move(callbacks);

    // SIGTERM and SIGINT end the application as the window process's would.
    std::unique_ptr<platform::termination_signals::Watch> watch;
    std::thread signals;
    if (impl.options.watch_signals) {
        if (auto installed = platform::termination_signals::Watch::install()) {
            watch = std::move(*installed);
            signals = std::thread([self = impl.shared_from_this(), w = watch.get()] { self->watch_signals(*w); });
        }
    }
    // The setup runs first, before anything that came earlier.
    impl.loop.post_first([&impl](bool run) {
        if (!run || impl.exiting || !impl.callbacks.setup) return;
        std::expected<void, std::string> done;
        try {
            done = impl.callbacks.setup();
        } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
        }
        if (!done) {
            fmt::print(stderr, "Failed to setup app: {}\n", done.error());
            std::fflush(stderr);
            impl.exit(101, false, Impl::Cause::Asked);
        }
    });

    const int code = impl.loop.run();

    if (watch) {
        if (impl.options.exit_deadline) {
            // The watch stays until the process ends: what is left of the exit
            // (the background work's end) can still be cut short by a signal.
            signals.detach();
            (void)watch.release();
        } else {
            watch->cancel();
            signals.join();
            watch.reset();
        }
    }
    // The window process was asked to end: it has a moment to do so.
    if (!impl.connection->wait_closed(impl.options.exit_grace) && impl.child) impl.child->kill();
    impl.connection->close();
    if (impl.child && !impl.child->reaped()) (void)impl.child->wait();

    // The application's own work ends before anything new starts (an update
    // that lands meanwhile may still turn the exit into a restart).
    if (impl.callbacks.wind_down) impl.callbacks.wind_down();

    if (impl.restarting()) {
        std::fflush(stdout);
        std::fflush(stderr);
        if (impl.options.host.executable.empty()) {
            fmt::print(stderr, "the application cannot restart: its executable is unknown\n");
        } else {
            const platform::restart::Command command(impl.options.host.executable, impl.options.host.args);
            if (platform::restart::replace(command, code) == platform::restart::NotReplaced::Failed) {
                fmt::print(stderr, "the application cannot restart: {} could not be started: {}\n",
                           impl.options.host.executable.string(), std::strerror(errno));
            }
        }
        std::fflush(stderr);
    }
    return code;
}

std::shared_ptr<ProxyShell> connect_window_shell(platform::pipe_io::OwnedFd fd, ProxyOptions options,
                                                 std::optional<platform::process::Child> child) {
    if (!options.host.find_asset) options.host.find_asset = &handle::app_config::find_asset;
    auto impl = std::make_shared<ProxyShell::Impl>(std::move(options));
    impl->child = std::move(child);
    ProxyShell::Impl* raw = impl.get();
    impl->connection = std::make_unique<Connection>(
        std::move(fd),
        [raw](std::string_view call, const OrderedJson& args, Connection::Reply reply) {
            raw->handle(call, args, std::move(reply));
        },
        [raw](const std::string& reason) { raw->closed(reason); },
        // A window process that reads nothing for as long as an answer may take is lost.
        impl->options.request_timeout);
    impl->connection->start();
    return std::make_shared<ProxyShell>(std::move(impl));
}

std::expected<std::shared_ptr<ProxyShell>, std::string> start_window_process(ProxyOptions options) {
    if (options.window_executable.empty() || options.host.executable.empty()) {
        auto executable = platform::paths::executable_path();
        if (!executable) return std::unexpected(fmt::format("the window process cannot be found: {}", executable.error()));
        if (options.window_executable.empty()) {
            options.window_executable = executable->parent_path() / std::string(kWindowExecutableName);
        }
        if (options.host.executable.empty()) options.host.executable = *executable;
    }
    if (options.host.web_data_dir.empty()) {
        auto data = platform::paths::data_dir();
        if (!data) return std::unexpected(fmt::format("the window process has no data folder: {}", data.error()));
        options.host.web_data_dir = *data / std::string(handle::app_config::kIdentifier) / "webview";
    }
    auto pair = platform::socket_pair::make();
    if (!pair) return std::unexpected(fmt::format("the window process cannot be connected: {}", pair.error().message));

    platform::process::SpawnOptions spawn;
    spawn.executable = options.window_executable;
    spawn.args = {"--data", options.host.web_data_dir.string()};
    spawn.args.insert(spawn.args.end(), options.window_args.begin(), options.window_args.end());
    spawn.pipe_stdout = false;
    spawn.inherit_stderr = true;
    spawn.pass_fd = pair->second.get();
    auto child = platform::process::spawn(spawn);
    if (!child) return std::unexpected(fmt::format("the window process could not be started: {}", child.error()));
    pair->second.reset();  // the child's end lives in the child only
    return connect_window_shell(std::move(pair->first), std::move(options), std::move(*child));
}

}  // namespace halvix::application::desktop_shell::window_process
