#pragma once
// The real window shell (GTK 3 and WebKitGTK) is a module of its own, staged in
// the application tree beside the executable and loaded only by the desktop
// application (window_shell_loader.hpp): the executable itself never links
// GTK, so its command-line modes never map it. This header is the contract
// between the two sides; both are built from the same tree with the same
// compiler, so C++ types cross it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_config/assets.hpp"
#include "application/window_shell.hpp"

namespace halvix::application {

// The module's file name, in the executable's folder.
inline constexpr std::string_view kWindowShellModuleName = "halvix-gtk-shell.so";
// The one symbol the module exports: a WindowShellFactory.
inline constexpr const char* kWindowShellFactorySymbol = "halvix_window_shell_create";
// Raised whenever WindowShellHost or the interfaces it hands over change.
inline constexpr std::uint32_t kWindowShellAbi = 1;

// What the module is given by the executable that loads it.
struct WindowShellHost {
    std::uint32_t abi = kWindowShellAbi;
    // The page's files by path (app_config::find_asset in the application).
    std::optional<app_config::Asset> (*find_asset)(std::string_view path) = nullptr;
    // The web view's own folder: the page's local storage (kept across
    // restarts), its caches and the tray icon's image file.
    std::filesystem::path web_data_dir;
    // What ProcessControl::restart starts again (in place of this process):
    // the installed executable and its arguments (argv[1..]).
    std::filesystem::path executable;
    std::vector<std::string> args;
};

// Builds the shell on the calling thread, which becomes the main thread (the
// one that later calls run()). Null with `error` set when it cannot (no
// display, a host of another version).
using WindowShellFactory = WindowShell* (*)(const WindowShellHost& host, std::string& error);

}  // namespace halvix::application
