#pragma once
// The state of the GTK shell that its services share. Everything of GTK and
// WebKit in it belongs to the main thread; the services reach it through the
// main loop's queue.
#include <memory>
#include <optional>
#include <string>

#include "application/handle/app_config/config.hpp"
#include "application/handle/window_shell.hpp"
#include "application/handle/window_shell_host.hpp"
#include "shell/main_loop.hpp"

namespace halvix::shell {

class PanelWindow;
class TrayIcons;
class DialogRunner;

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(application::handle::WindowShellHost host_in);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    MainLoop loop;
    const application::handle::WindowShellHost host;

    // ---- Main thread only ----
    std::optional<application::handle::app_config::AppConfig> config;
    application::handle::ShellCallbacks callbacks;
    std::unique_ptr<PanelWindow> window;
    std::unique_ptr<TrayIcons> tray;
    std::unique_ptr<DialogRunner> dialogs;

    // Delivers the Exit event (once) and ends the loop with the code; with
    // `restart`, run() then starts the installed executable in place of this
    // process.
    void exit(int code, bool restart);
    [[nodiscard]] bool exiting() const { return exiting_; }
    [[nodiscard]] bool restart_requested() const { return restart_; }
    void lifecycle(application::handle::LifecycleEvent event) const;

private:
    bool exiting_ = false;
    bool restart_ = false;
};

}  // namespace halvix::shell
