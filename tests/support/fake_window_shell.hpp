#pragma once
// A recording fake of the window shell that start-up builds the application
// on: the window "main", the tray icon, dialogs, process control and the page's
// events come from a FakeShell; run() runs the setup hook, then the test's
// `loop` in place of the event loop (unless an exit was asked for during
// setup), then the exit event.
//
//     auto shell = std::make_shared<FakeWindowShell>();
//     shell->loop = [](FakeWindowShell& s) { s.lifecycle(LifecycleEvent::Reopen); };
//     env.make_shell = shell->factory();
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/handle/window_shell.hpp"
#include "commands/dispatcher.hpp"
#include "support/fake_shell.hpp"

namespace halvix::test_support {

class FakeWindowShell final : public application::handle::WindowShell, public std::enable_shared_from_this<FakeWindowShell> {
public:
    FakeShell parts;
    // Makes create_main_window fail with this text.
    std::optional<std::string> window_failure;
    // Runs on the calling thread after a successful setup, as the event loop.
    std::function<void(FakeWindowShell& shell)> loop;

    application::handle::DesktopServices services() override;
    std::expected<void, std::string> create_main_window(const application::handle::app_config::AppConfig& config) override;
    void emit(std::string_view name, const common::json::Json& payload) override;
    int run(application::handle::ShellCallbacks callbacks) override;

    // A factory handing out this shell.
    std::function<std::expected<std::shared_ptr<application::handle::WindowShell>, std::string>(
        const application::handle::app_config::AppConfig&)>
    factory();

    // While the loop runs: a lifecycle event, a page call (waited for).
    void lifecycle(application::handle::LifecycleEvent event);
    // None when no command has the name.
    std::optional<commands::Result> invoke(std::string_view name,
                                           const common::json::Json& args = common::json::Json::object());

    // The exit code asked for through process control, if any.
    [[nodiscard]] std::optional<int> exit_requested() const;
    [[nodiscard]] bool window_created() const { return window_created_; }
    // "Failed to setup app: <error>" when the setup hook failed.
    [[nodiscard]] std::optional<std::string> setup_failure() const { return setup_failure_; }
    [[nodiscard]] std::vector<application::handle::LifecycleEvent> lifecycle_events() const { return delivered_; }

private:
    application::handle::ShellCallbacks callbacks_;
    bool window_created_ = false;
    std::optional<std::string> setup_failure_;
    std::vector<application::handle::LifecycleEvent> delivered_;
};

}  // namespace halvix::test_support
