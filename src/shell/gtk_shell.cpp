// The window shell on GTK 3 and WebKitGTK: the services the application asks
// of its host, the event loop, and the shell's factory.
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <vector>

#include <fmt/core.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "shell/gtk_shell.hpp"
#include "common/try.hpp"
#include "shell/core.hpp"
#include "shell/dialogs.hpp"
#include "shell/main_window.hpp"
#include "shell/tray.hpp"

namespace halvix::shell {

namespace json = common::json;
using namespace application;

Core::Core(handle::WindowShellHost host_in) : host(std::move(host_in)) {}

Core::~Core() = default;

void Core::lifecycle(handle::LifecycleEvent event) const {
    // Events raised before run() stores the callbacks are not delivered, because on_lifecycle is
    // still empty then.
    if (callbacks.on_lifecycle) callbacks.on_lifecycle(event);
}

void Core::exit(int code, bool restart) {
    // Only the first call takes effect. A later exit or restart, such as a SIGTERM after a restart
    // request, cannot change the code or the restart flag.
    if (exiting_) return;
    // The flag is set before the Exit event is delivered, so handlers of that event already see
    // exiting() as true.
    exiting_ = true;
    restart_ = restart;
    lifecycle(handle::LifecycleEvent::Exit);
    loop.quit(code);
}

namespace {

// The error of every window call made while no main window exists: before create_main_window, or
// after tear-down.
constexpr std::string_view kNoWindow = "the window main does not exist";

// ---- The services, reaching the main thread through the loop's queue ----

class WindowHandle final : public handle::WindowService {
public:
    // Each method queues its work on the main thread through loop.call and hands the caller the
    // result or the error.
    WindowHandle(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

    [[nodiscard]] std::string label() const override { return label_; }
    std::expected<void, std::string> show() override {
        return act([](PanelWindow& w) { w.show(); });
    }
    std::expected<void, std::string> hide() override {
        return act([](PanelWindow& w) { w.hide(); });
    }
    std::expected<void, std::string> set_focus() override {
        return act([](PanelWindow& w) { w.set_focus(); });
    }
    std::expected<void, std::string> center() override {
        return act([](PanelWindow& w) { w.center(); });
    }
    std::expected<void, std::string> set_size(double width, double height) override {
        // The negated comparisons also refuse NaN, which fails a test like width > 0, so
        // set_size(NaN, 100) is an error rather than a resize.
        if (!(width > 0) || !(height > 0)) return std::unexpected(std::string("the window's size must be positive"));
        return act([width, height](PanelWindow& w) { w.set_size(width, height); });
    }
    std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) override {
        return act([x, y](PanelWindow& w) { w.set_position(x, y); });
    }
    std::expected<handle::PhysicalSize, std::string> outer_size() override {
        return ask<handle::PhysicalSize>([](PanelWindow& w) { return w.outer_size(); });
    }
    std::expected<double, std::string> scale_factor() override {
        return ask<double>([](PanelWindow& w) { return w.scale_factor(); });
    }
    std::expected<bool, std::string> is_visible() override {
        return ask<bool>([](PanelWindow& w) { return w.is_visible(); });
    }
    std::expected<std::optional<handle::Monitor>, std::string> monitor_from_point(double x, double y) override {
        // The monitor queries do not use the window. They go through ask only to run on the main
        // thread, and so they give the no-window error when there is no window.
        return ask<std::optional<handle::Monitor>>([x, y](PanelWindow&) { return monitor_at(x, y); });
    }
    std::expected<std::optional<handle::Monitor>, std::string> primary_monitor() override {
        return ask<std::optional<handle::Monitor>>([](PanelWindow&) { return shell::primary_monitor(); });
    }
    std::expected<void, std::string> set_skip_taskbar(bool skip) override {
        return act([skip](PanelWindow& w) { w.set_skip_taskbar(skip); });
    }
    void on_event(EventHandler handler) override {
        (void)act([handler = std::move(handler)](PanelWindow& w) mutable { w.set_handler(std::move(handler)); });
    }

private:
    template <typename F>
    std::expected<void, std::string> act(F f) {
        // The task holds its own shared_ptr to the Core for as long as it is queued. The window is
        // looked up when the task runs on the main thread, not when it is queued.
        return core_->loop.call<void>([core = core_, f = std::move(f)]() mutable -> std::expected<void, std::string> {
            if (!core->window) return std::unexpected(std::string(kNoWindow));
            f(*core->window);
            return {};
        });
    }
    template <typename T, typename F>
    std::expected<T, std::string> ask(F f) {
        // Works like act, except that f's value becomes the result, so f must return something
        // convertible to T.
        return core_->loop.call<T>([core = core_, f = std::move(f)]() -> std::expected<T, std::string> {
            if (!core->window) return std::unexpected(std::string(kNoWindow));
            return f(*core->window);
        });
    }

    std::shared_ptr<Core> core_;
    std::string label_;
};

class TrayHandle final : public handle::TrayService {
public:
    explicit TrayHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    std::expected<void, std::string> create(const handle::TrayIconSpec& spec, EventHandler handler) override {
        return core_->loop.call<void>([core = core_, &spec, &handler]() -> std::expected<void, std::string> {
            // The tray set is created on first use, on the main thread, and stays in the Core
            // until tear-down.
            if (!core->tray) core->tray = std::make_unique<TrayIcons>(*core);
            return core->tray->create(spec, std::move(handler));
        });
    }
    [[nodiscard]] bool exists(std::string_view id) override {
        auto found = core_->loop.call<bool>([core = core_, id = std::string(id)]() -> std::expected<bool, std::string> {
            return core->tray && core->tray->exists(id);
        });
        // A failed loop call counts as no icon, the same as a missing tray or an unknown id.
        return found && *found;
    }
    std::expected<std::optional<handle::PhysicalRect>, std::string> rect(std::string_view id) override {
        return core_->loop.call<std::optional<handle::PhysicalRect>>(
            [core = core_, id = std::string(id)]() -> std::expected<std::optional<handle::PhysicalRect>, std::string> {
                // An unknown id is an error here, whereas exists answers false for it.
                if (!core->tray || !core->tray->exists(id)) {
                    return std::unexpected(fmt::format("there is no tray icon with the id {}", id));
                }
                return core->tray->rect(id);
            });
    }

private:
    std::shared_ptr<Core> core_;
};

class DialogHandle final : public handle::DialogService {
public:
    explicit DialogHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    bool show_message(const handle::MessageDialog& dialog) override {
        // The main thread runs the dialog: waiting on it there would wait for ever.
        if (core_->loop.on_main_thread()) return false;
        // The promise is shared by the posted task and the dialog's answer callback. The task sets
        // false when it is not run or the shell is exiting; otherwise the dialog's answer sets the
        // value.
        auto answer = std::make_shared<std::promise<bool>>();
        auto answered = answer->get_future();
        core_->loop.post([core = core_, dialog, answer](bool run) {
            if (!run || core->exiting()) {
                answer->set_value(false);
                return;
            }
            if (!core->dialogs) core->dialogs = std::make_unique<DialogRunner>();
            core->dialogs->open(dialog, [answer](bool confirmed) { answer->set_value(confirmed); });
        });
        // Blocks the asking thread until the main thread sets the value.
        return answered.get();
    }

private:
    std::shared_ptr<Core> core_;
};

class ProcessHandle final : public handle::ProcessControl {
public:
    explicit ProcessHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    void exit(int code) override {
        // The exit happens on the main thread. A task that is not run, with run false, exits
        // nothing.
        core_->loop.post([core = core_, code](bool run) {
            if (run) core->exit(code, false);
        });
    }
    void restart() override {
        core_->loop.post([core = core_](bool run) {
            if (run) core->exit(0, true);
        });
    }

private:
    std::shared_ptr<Core> core_;
};

// ---- Signals and sleep ----

gboolean on_terminate(gpointer data) {
    // SIGTERM and SIGINT both exit with code 0. The source is kept because exit ignores every call
    // after the first, so a second signal does nothing.
    static_cast<Core*>(data)->exit(0, false);
    return G_SOURCE_CONTINUE;
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    // The default of TRUE means a payload of any other type is treated as going to sleep and
    // ignored. Only PrepareForSleep(false), the wake-up, leads to Resumed.
    gboolean sleeping = TRUE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) g_variant_get(parameters, "(b)", &sleeping);
    if (sleeping != FALSE) return;
    // The weak pointer lets the subscription outlive the Core without touching a freed one. No
    // Resumed event is sent once exit has begun.
    if (auto core = static_cast<std::weak_ptr<Core>*>(data)->lock(); core && !core->exiting()) {
        core->lifecycle(handle::LifecycleEvent::Resumed);
    }
}

// Watches logind for the machine waking from sleep (the system bus may be absent).
struct SleepWatch {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    // The cancellable is created with the watch so the destructor can stop a g_bus_get that is
    // still pending.
    GCancellable* cancellable = g_cancellable_new();
    std::weak_ptr<Core> core;

    ~SleepWatch() {
        // Cancelling makes a pending g_bus_get end with an error. on_bus then returns before it
        // uses the watch pointer. The subscription is removed before the bus reference is dropped.
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
        if (bus != nullptr) {
            if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
            g_object_unref(bus);
        }
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
            if (error != nullptr) g_error_free(error);
            return;  // cancelled (the watch is gone) or no system bus
        }
        auto* watch = static_cast<SleepWatch*>(data);
        watch->bus = bus;
        // Each subscription gets its own heap-allocated weak_ptr, which the destroy notify frees
        // when the subscription is removed.
        watch->subscription = g_dbus_connection_signal_subscribe(
            bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_prepare_for_sleep,
            new std::weak_ptr<Core>(watch->core), [](gpointer p) { delete static_cast<std::weak_ptr<Core>*>(p); });
    }
};

// Starts the installed executable in place of this process; returns only when it cannot.
void start_again(const handle::WindowShellHost& host) {
    // Output is flushed first because a successful execv replaces the process and loses any
    // unwritten stdio buffers.
    std::fflush(stdout);
    std::fflush(stderr);
    if (host.executable.empty()) {
        std::fputs("the application cannot restart: its executable is unknown\n", stderr);
        return;
    }
    std::vector<std::string> words;
    words.push_back(host.executable.string());
    words.insert(words.end(), host.args.begin(), host.args.end());
    std::vector<char*> argv;
    // execv takes non-const char pointers, so the words are copied into `words` and pointed into.
    // The list starts with the executable's path as argv[0] and ends with the null pointer execv
    // requires.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(words.front().c_str(), argv.data());
    // execv returns only when it fails, so reaching this line means the new process did not start.
    fmt::print(stderr, "the application cannot restart: {} could not be started\n", words.front());
}

// ---- The shell ----

class GtkShell final : public handle::WindowShell {
public:
    // All service handles share the one Core. The window handle is made later, by
    // create_main_window.
    explicit GtkShell(std::shared_ptr<Core> core)
        : core_(std::move(core)),
          tray_(std::make_shared<TrayHandle>(core_)),
          dialogs_(std::make_shared<DialogHandle>(core_)),
          process_(std::make_shared<ProcessHandle>(core_)) {}

    ~GtkShell() override {
        // A shell that never ran still holds its window (main thread).
        if (core_->loop.on_main_thread()) tear_down();
    }

    [[nodiscard]] handle::DesktopServices services() override {
        handle::DesktopServices services;
        services.dialogs = dialogs_;
        services.tray = tray_;
        services.process = process_;
        // This lock pairs with the one in create_main_window, which sets window_. services()
        // called before a window exists has no main_window.
        const std::lock_guard lock(mutex_);
        services.main_window = window_;
        return services;
    }

    std::expected<void, std::string> create_main_window(const handle::app_config::AppConfig& config) override {
        auto created = core_->loop.call<void>([this, &config]() -> std::expected<void, std::string> {
            if (core_->window) return std::unexpected(fmt::format("a window with the label {} exists", config.window.label));
            core_->config = config;
            auto window = PanelWindow::create(*core_, config);
            HALVIX_TRY(window);
            core_->window = std::move(*window);
            return {};
        });
        if (!created) return created;
        const std::lock_guard lock(mutex_);
        // The handle is published only after the window exists on the main thread.
        window_ = std::make_shared<WindowHandle>(core_, std::string(config.window.label));
        return {};
    }

    void emit(std::string_view name, const json::Json& payload) override {
        // The name is copied into a string because the view may not outlive the queued task, and
        // the payload is captured by value. Events sent before the window exists, or after
        // tear-down, are dropped.
        core_->loop.post([core = core_, name = std::string(name), payload](bool run) {
            if (run && core->window) core->window->emit(name, payload);
        });
    }

    int run(handle::ShellCallbacks callbacks) override {
        core_->callbacks = std::move(callbacks);
        // The signal sources get the raw Core pointer. They are removed right after the loop ends,
        // while core_ still keeps the Core alive.
        const guint term = g_unix_signal_add(SIGTERM, &on_terminate, core_.get());
        const guint interrupt = g_unix_signal_add(SIGINT, &on_terminate, core_.get());
        auto sleep = std::make_unique<SleepWatch>();
        sleep->core = core_;
        g_bus_get(G_BUS_TYPE_SYSTEM, sleep->cancellable, &SleepWatch::on_bus, sleep.get());
        // The setup runs first, before anything queued earlier.
        g_idle_add_full(G_PRIORITY_HIGH, &GtkShell::run_setup, core_.get(), nullptr);

        const int code = core_->loop.run();

        g_source_remove(term);
        g_source_remove(interrupt);
        // After the loop ends, the order is: signal sources removed, sleep watch dropped, open
        // dialogs answered false, loop_ended told the code and whether a restart follows, then the
        // tray and window destroyed.
        sleep.reset();
        // Dialogs still open answer as cancelled before the end is told.
        core_->dialogs.reset();
        if (core_->host.loop_ended) core_->host.loop_ended(code, core_->restart_requested());
        tear_down();
        // A restart uses the host's restart function when one is set, and otherwise replaces the
        // process with the executable. If that fails, run still returns the code.
        if (core_->restart_requested()) {
            if (core_->host.restart) {
                core_->host.restart();
            } else {
                start_again(core_->host);
            }
        }
        return code;
    }

private:
    static gboolean run_setup(gpointer data) {
        auto* core = static_cast<Core*>(data);
        // Setup is skipped when an exit came before this idle callback ran, for example a signal
        // during start-up.
        if (core->exiting() || !core->callbacks.setup) return G_SOURCE_REMOVE;
        std::expected<void, std::string> done;
        // An exception from setup is turned into an error result, so both take the same failure
        // path.
        try {
            done = core->callbacks.setup();
        } catch (const std::exception& e) {
            done = std::unexpected(std::string(e.what()));
        }
        if (!done) {
            fmt::print(stderr, "Failed to setup app: {}\n", done.error());
            std::fflush(stderr);
            // A failed setup ends the loop with code 101.
            core->exit(101, false);
        }
        return G_SOURCE_REMOVE;
    }

    void tear_down() {
        // Resetting an empty pointer does nothing, so the destructor's call after a finished run
        // has no effect.
        core_->dialogs.reset();
        core_->tray.reset();
        core_->window.reset();
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<TrayHandle> tray_;
    std::shared_ptr<DialogHandle> dialogs_;
    std::shared_ptr<ProcessHandle> process_;
    // Guards window_, the only field that both create_main_window and services() touch.
    std::mutex mutex_;
    std::shared_ptr<WindowHandle> window_;
};

}  // namespace

}  // namespace halvix::shell

namespace halvix::shell {

std::unique_ptr<application::handle::WindowShell> make_gtk_shell(const application::handle::WindowShellHost& host, std::string& error) {
    try {
        // A program name that is already set is kept; otherwise "halvix" is used.
        if (g_get_prgname() == nullptr) g_set_prgname("halvix");
        g_set_application_name(std::string(application::handle::app_config::kProductName).c_str());
        // Windows placed at the tray icon and kept above others, and icons in
        // the X11 system tray, need X11 (XWayland on a Wayland desktop);
        // GDK_BACKEND still chooses otherwise.
        gdk_set_allowed_backends("x11,*");
        // gdk_set_allowed_backends takes effect only when it is called before the display is
        // opened, which is why it comes first. gtk_init_check returns FALSE instead of exiting, so
        // the error can go back to the caller.
        if (gtk_init_check(nullptr, nullptr) == FALSE) {
            error = "the window shell cannot open the display";
            return nullptr;
        }
        // The shell and every service handle share ownership of this one Core.
        return std::make_unique<GtkShell>(std::make_shared<Core>(host));
    } catch (const std::exception& e) {
        // An exception during start-up becomes the error text, and no shell is returned.
        error = fmt::format("the window shell could not be started: {}", e.what());
        return nullptr;
    }
}

}  // namespace halvix::shell
