#pragma once
// The window shell: the event loop that owns the main thread, the window "main"
// showing the page, the tray icon, the dialogs and process control. Start-up
// builds the application on this interface; the real shell (GTK 3 and
// WebKitGTK) runs in a window process of its own, which the application
// reaches through a proxy implementing this interface
// (window_process/proxy_shell.hpp), so that the application's own process
// never maps GTK; tests use a recording fake.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/handle/app_config/config.hpp"
#include "application/handle/desktop_services.hpp"
#include "common/json.hpp"

namespace halvix::application::handle {

// The events of the run loop that the application reacts to.
enum class LifecycleEvent {
    Exit,     // the event loop is ending (quit, SIGTERM, SIGINT, log-out)
    Resumed,  // the machine woke from sleep
    Reopen,   // the desktop asked the running application to re-open
    Other,
};

// A call of the page: the command's name, its arguments (a JSON object), and
// the reply, called once from any thread with the command's value or its
// error text.
using PageReply = std::function<void(std::expected<common::json::OrderedJson, std::string> result)>;
// Answers false when no command has that name (the shell then rejects the
// call with "command <name> not found"); `reply` is then never called.
using PageInvokeHandler =
    std::function<bool(std::string_view command, const common::json::Json& args, PageReply reply)>;

struct ShellCallbacks {
    // Runs once on the main thread when the event loop starts; an error ends
    // the application with "Failed to setup app: <error>".
    std::function<std::expected<void, std::string>()> setup;
    // Each lifecycle event, on the main thread; except that the Exit a
    // signal begins may come on a thread of its own, while the main thread
    // is still busy with a page command (so what it does must be safe to run
    // beside the main thread).
    std::function<void(LifecycleEvent event)> on_lifecycle;
    // The page's commands (any thread may reply).
    PageInvokeHandler on_invoke;
    // The page's service calls that the shell does not answer itself (the
    // updater's); on_invoke receives them when this is empty.
    PageInvokeHandler on_service;
    // Once the loop has ended and the window is gone, on the main thread:
    // ends the application's background work. A restart waits for it, so that
    // nothing of this process acts beside the new one.
    std::function<void()> wind_down;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // The services the shell itself implements: the window "main" (once
    // created), the tray icon, the dialogs and process control. Start-up adds
    // the ones it builds itself (single instance, deep links, login item,
    // updater, opener) and the panel logic.
    [[nodiscard]] virtual DesktopServices services() = 0;

    // Creates the window "main" with the settings, hidden, loading the page
    // from the embedded assets through the application's own URL scheme under
    // the content security policy. Call before run() or from setup.
    virtual std::expected<void, std::string> create_main_window(const handle::app_config::AppConfig& config) = 0;

    // Pushes a named event with its JSON payload to the page (any thread;
    // dropped when there is no page).
    virtual void emit(std::string_view name, const common::json::Json& payload) = 0;

    // Runs the event loop on the calling (main) thread until the application
    // exits; returns the exit code asked for (ProcessControl::exit).
    virtual int run(ShellCallbacks callbacks) = 0;
};

}  // namespace halvix::application::handle
