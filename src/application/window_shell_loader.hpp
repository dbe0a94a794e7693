#pragma once
// Loads the real window shell module (GTK 3 and WebKitGTK) from beside the
// executable. Only the desktop application calls this; nothing of GTK is
// mapped before.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "application/window_shell.hpp"
#include "application/window_shell_module.hpp"

namespace halvix::application {

// Loads the module at `module` (empty: kWindowShellModuleName in the running
// executable's folder) and builds the shell with `host`; unset members of the
// host take their defaults: the embedded page, the web view's folder
// "<data dir>/<identifier>/webview", and the running executable. Call on the
// main thread. The error text says what failed ("the window shell module
// <path> could not be loaded: ...", or the module's own reason).
std::expected<std::unique_ptr<WindowShell>, std::string> load_window_shell(WindowShellHost host = {},
                                                                           std::filesystem::path module = {});

}  // namespace halvix::application
