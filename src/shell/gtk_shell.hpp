#pragma once
// The window shell on GTK 3 and WebKitGTK.
#include <memory>
#include <string>

#include "application/handle/window_shell.hpp"
#include "application/handle/window_shell_host.hpp"

namespace halvix::shell {

// Builds the shell on the calling thread, which becomes the main thread (the
// one that later calls run()). Null with `error` set when it cannot (no display).
std::unique_ptr<application::handle::WindowShell> make_gtk_shell(const application::handle::WindowShellHost& host, std::string& error);

}  // namespace halvix::shell
