#pragma once
// The window process's side of the channel: serves the application's requests
// with the real window shell, fetches the page's files from the application,
// and sends it the page's commands and the window's, tray icon's and run
// loop's events. The window process ends when the application asks, or when
// the application's end of the channel closes.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "application/handle/window_shell.hpp"
#include "application/handle/window_shell_host.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::application::desktop_shell::window_process {

class WindowServer {
public:
    explicit WindowServer(platform::pipe_io::OwnedFd fd,
                          std::chrono::milliseconds asset_timeout = std::chrono::seconds(10));
    ~WindowServer();
    WindowServer(const WindowServer&) = delete;
    WindowServer& operator=(const WindowServer&) = delete;

    // Sets the host's page files (fetched from the application, each once)
    // and its restart (the application restarts, not this process).
    void prepare(handle::WindowShellHost& host);
    // Tells the application why the shell could not start.
    void fail(std::string_view error);
    // Serves the shell until its event loop ends (main thread); run()'s code.
    int serve(handle::WindowShell& shell);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halvix::application::desktop_shell::window_process
