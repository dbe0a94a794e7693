#pragma once
// What the real window shell (GTK 3 and WebKitGTK, running in the window
// process of its own) is given by the program that hosts it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_config/assets.hpp"

namespace halvix::application::handle {

struct WindowShellHost {
    // The page's files by path. The bytes of an answer stay valid as long as
    // the answer holds them (Asset::decoded) or, when it does not, as long as
    // the process runs.
    std::function<std::optional<handle::app_config::Asset>(std::string_view path)> find_asset;
    // The web view's own folder: the page's local storage (kept across
    // restarts), its caches and the tray icon's image file.
    std::filesystem::path web_data_dir;
    // What ProcessControl::restart starts again (in place of this process):
    // the installed executable and its arguments (argv[1..]).
    std::filesystem::path executable;
    std::vector<std::string> args;
    // When set, ProcessControl::restart ends with this call (after the event
    // loop ended) instead of starting the executable in place of this process.
    std::function<void()> restart;
    // When set, called on the main thread as soon as the event loop has ended,
    // before the window and its web view are taken down, with the loop's code
    // and whether a restart was asked for. It may end the process: the web
    // engine's tear-down is then left to the process's end.
    std::function<void(int code, bool restart)> loop_ended;
};

}  // namespace halvix::application::handle
