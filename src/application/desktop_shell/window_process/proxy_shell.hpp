#pragma once
// The window shell of the desktop application: the real one (GTK 3 and
// WebKitGTK) runs in a window process of its own, which this process starts,
// and this side implements the shell's interface by talking to it over a
// private socket (connection.hpp). This process never maps GTK or WebKit.
//
// What crosses: requests of the window, tray icon and dialogs (answered by
// the window process), the page's events, the page's commands and its files
// (answered here), the window's, tray icon's and run loop's events. Calls that
// wait for an answer wait at most the request time-out, except dialogs, which
// wait for the user. Events run here on the thread that called run().
//
// Lifecycle: run() returns when the window process asks to exit (SIGTERM or
// SIGINT there, the page's restart), when handle::ProcessControl asks, on SIGTERM or
// SIGINT to this process (each also ends the window process), and when the
// window process ends by itself: then the log hook says so and run() returns
// kWindowLostExitCode, unless an update was installed meanwhile, when the
// application restarts as for the page's restart. The window process ends when this process does
// (its end of the socket closes, and it asks for a signal when its parent
// goes).
//
// With an exit deadline, no exit waits past it: from the first SIGTERM or
// SIGINT (or the start of any exit other than a restart) the process ends
// once the deadline has passed, its children killed, even when the exit's
// work is still waiting for something; a second SIGTERM or SIGINT ends it at
// once. The exit a signal begins does not wait for the main thread: its work
// (the Exit event) runs at once on a thread of its own, and a main thread
// held by a job (a page command waiting for the database) for longer than
// ProxyOptions::main_thread_wait after it is left to end with the process,
// which then ends (code 0) as soon as the window process has.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/window_shell.hpp"
#include "application/handle/window_shell_host.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

namespace halvix::application::desktop_shell::window_process {

// What run() returns when the window process ended without being asked to.
inline constexpr int kWindowLostExitCode = 1;
inline constexpr std::string_view kWindowLostMessage = "the window process ended unexpectedly";
// Logged instead once an update is installed (ProcessControl::update_installed),
// when the application then restarts.
inline constexpr std::string_view kWindowEndedAfterUpdateMessage =
    "the window process ended after an update was installed; restarting";
// Logged when an exit a signal began ends the process without the main
// thread, which a job still held.
inline constexpr std::string_view kMainThreadHeldMessage =
    "the exit ends the process: the main thread is still held by a job";
// The application's bound on its exit, counted from the first SIGTERM.
inline constexpr std::chrono::milliseconds kExitDeadline{10'000};
// What the process ends with on a second SIGTERM or SIGINT during an exit: 128 + the signal.
inline constexpr int kSignalExitBase = 128;

struct ProxyOptions {
    // The page's files (handle::app_config::find_asset when empty), the web view's
    // folder ("<data dir>/<identifier>/webview" when empty), and what a
    // restart starts (the running executable and no arguments when empty).
    handle::WindowShellHost host;
    // The window process's executable (kWindowExecutableName beside the
    // running executable when empty) and extra arguments.
    std::filesystem::path window_executable;
    std::vector<std::string> window_args;
    // How long a request to the window waits for its answer (dialogs excepted),
    // and how long one line to it may wait for the window process to read.
    std::chrono::milliseconds request_timeout{30'000};
    // How long run() waits for the window process to end after asking it to,
    // before killing it.
    std::chrono::milliseconds exit_grace{5'000};
    // How long an exit begun by a signal waits, after its work, for the main
    // thread to come back from the job it runs (with an exit deadline).
    std::chrono::milliseconds main_thread_wait{1'000};
    // Whether run() turns SIGTERM and SIGINT of this process into an exit.
    bool watch_signals = true;
    // How long an exit may take before the process ends anyway (its children
    // killed; a restart then starts the new process in place of this one);
    // none: an exit takes as long as its work. The application's is
    // kExitDeadline.
    std::optional<std::chrono::milliseconds> exit_deadline;
    // Receives what the application's log should record (a warning).
    std::function<void(std::string_view message, const common::json::Json& fields)> log;
};

class ProxyShell;

// Starts the window process and connects to it.
std::expected<std::shared_ptr<ProxyShell>, std::string> start_window_process(ProxyOptions options);

// A shell on a socket whose peer is already running (`child` when this
// process started it); what start_window_process builds, and tests drive
// with a peer of their own.
std::shared_ptr<ProxyShell> connect_window_shell(platform::pipe_io::OwnedFd fd, ProxyOptions options,
                                                 std::optional<platform::process::Child> child = std::nullopt);

class ProxyShell final : public handle::WindowShell {
public:
    struct Impl;
    explicit ProxyShell(std::shared_ptr<Impl> impl);
    ~ProxyShell() override;

    [[nodiscard]] handle::DesktopServices services() override;
    std::expected<void, std::string> create_main_window(const handle::app_config::AppConfig& config) override;
    void emit(std::string_view name, const common::json::Json& payload) override;
    int run(handle::ShellCallbacks callbacks) override;

    // The window process's id (none when the peer is not a child of this process).
    [[nodiscard]] std::optional<int> window_pid() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvix::application::desktop_shell::window_process
