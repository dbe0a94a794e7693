/*
 * Stands in for the desktop window shell in start-up tests: run() stores the callbacks, runs the
 * setup hook, runs the test's loop in place of an event loop and then delivers the Exit event.
 * While the loop runs, lifecycle() and invoke() drive the stored callbacks the way the real shell
 * would. Exit codes come from the "exit N" requests recorded by the fake process control in parts.
 */
#include "support/fake_window_shell.hpp"

#include <chrono>
#include <future>

namespace halvix::test_support {

application::handle::DesktopServices FakeWindowShell::services() {
    application::handle::DesktopServices services;
    // The main window is offered only after create_main_window succeeded; tray, dialogs, process
    // and opener are always handed out.
    if (window_created_) services.main_window = parts.window;
    services.tray = parts.tray;
    services.dialogs = parts.dialogs;
    services.process = parts.process;
    services.opener = parts.opener;
    return services;
}

std::expected<void, std::string> FakeWindowShell::create_main_window(const application::handle::app_config::AppConfig&) {
    if (window_failure) return std::unexpected(*window_failure);
    window_created_ = true;
    return {};
}

void FakeWindowShell::emit(std::string_view name, const common::json::Json& payload) {
    application::handle::AppHandle recorder;
    // A throwaway AppHandle, with the fake parts installed into it, sends the event.
    parts.install(recorder);
    recorder.emit(name, payload);
}

int FakeWindowShell::run(application::handle::ShellCallbacks callbacks) {
    callbacks_ = std::move(callbacks);
    if (callbacks_.setup) {
        if (auto set_up = callbacks_.setup(); !set_up) {
            setup_failure_ = "Failed to setup app: " + set_up.error();
            // A failed setup skips the loop and the Exit event and returns 101, keeping the error
            // text for setup_failure().
            return 101;
        }
    }
    // An exit asked for during setup skips the loop, but the Exit event is still delivered.
    if (!exit_requested() && loop) loop(*this);
    lifecycle(application::handle::LifecycleEvent::Exit);
    // The first "exit N" request decides the code, so "exit 3" returns 3; without one, 0.
    return exit_requested().value_or(0);
}

std::function<std::expected<std::shared_ptr<application::handle::WindowShell>, std::string>(
    const application::handle::app_config::AppConfig&)>
FakeWindowShell::factory() {
    // A weak pointer keeps the factory from holding the shell alive; once the shell is gone, the
    // factory returns an error.
    std::weak_ptr<FakeWindowShell> self = weak_from_this();
    return [self](const application::handle::app_config::AppConfig&)
               -> std::expected<std::shared_ptr<application::handle::WindowShell>, std::string> {
        auto shell = self.lock();
        if (!shell) return std::unexpected(std::string("the fake shell is gone"));
        return std::shared_ptr<application::handle::WindowShell>(shell);
    };
}

void FakeWindowShell::lifecycle(application::handle::LifecycleEvent event) {
    delivered_.push_back(event);
    if (callbacks_.on_lifecycle) callbacks_.on_lifecycle(event);
}

std::optional<commands::Result> FakeWindowShell::invoke(std::string_view name, const common::json::Json& args) {
    if (!callbacks_.on_invoke) return std::nullopt;
    // The promise is shared so the answer callback can outlive this frame and be called on another
    // thread.
    auto promise = std::make_shared<std::promise<commands::Result>>();
    auto answer = promise->get_future();
    const bool handled =
        callbacks_.on_invoke(name, args, [promise](commands::Result result) { promise->set_value(std::move(result)); });
    if (!handled) return std::nullopt;
    // Waits up to 60 seconds of real time for the answer; past that, the result is the error "no
    // answer".
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        return commands::Result(std::unexpect, "no answer");
    }
    return answer.get();
}

std::optional<int> FakeWindowShell::exit_requested() const {
    for (const std::string& request : parts.process->requests()) {
        if (request.rfind("exit ", 0) == 0) return std::stoi(request.substr(5));
    }
    return std::nullopt;
}

}  // namespace halvix::test_support
