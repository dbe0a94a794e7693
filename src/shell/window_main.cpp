// The window process of the desktop application: the GTK shell with the panel
// window, the tray icon and the dialogs, serving the application that started
// it over the socket it inherited (as descriptor 3).
//
//   halvix-window --data DIR
//
// DIR is the web view's folder. The process ends when the application asks,
// when its end of the socket closes, or when the application goes away.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "application/desktop_shell/window_process/window_server.hpp"
#include "platform/process.hpp"
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) {
    namespace app = halvix::application;
    namespace process = halvix::platform::process;
    process::ignore_sigpipe();
    // SIGTERM ends the shell's loop as an exit.
    process::end_with_parent(SIGTERM);

    app::handle::WindowShellHost host;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--data") host.web_data_dir = std::string(args[i + 1]);
    }
    if (host.web_data_dir.empty()) {
        fmt::print(stderr, "usage: halvix-window --data DIR (started by the application)\n");
        return 2;
    }

    app::desktop_shell::window_process::WindowServer server{halvix::platform::pipe_io::OwnedFd(process::kPassedFd)};
    server.prepare(host);
    std::string error;
    auto shell = halvix::shell::make_gtk_shell(host, error);
    if (!shell) {
        server.fail(error);
        fmt::print(stderr, "{}\n", error);
        return 1;
    }
    return server.serve(*shell);
}
