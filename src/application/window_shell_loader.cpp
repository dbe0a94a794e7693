/*
 * Fills in a WindowShellHost's unset members, opens the window shell module as a shared library,
 * binds its factory symbol and calls it to build the shell. The running executable's path is
 * looked up only when the module path or the host executable is missing. The host's abi is always
 * overwritten with this build's value.
 */
#include "application/window_shell_loader.hpp"

#include <fmt/core.h>

#include "application/app_config/config.hpp"
#include "platform/paths.hpp"
#include "platform/shared_library.hpp"

namespace halvix::application {

std::expected<std::unique_ptr<WindowShell>, std::string> load_window_shell(WindowShellHost host,
                                                                           std::filesystem::path module) {
    if (module.empty() || host.executable.empty()) {
        auto executable = platform::paths::executable_path();
        if (!executable) return std::unexpected(fmt::format("the window shell cannot be found: {}", executable.error()));
        if (module.empty()) module = executable->parent_path() / std::string(kWindowShellModuleName);
        if (host.executable.empty()) host.executable = *executable;
    }
    if (host.find_asset == nullptr) host.find_asset = &app_config::find_asset;
    if (host.web_data_dir.empty()) {
        auto data = platform::paths::data_dir();
        if (!data) return std::unexpected(fmt::format("the window shell has no data folder: {}", data.error()));
        host.web_data_dir = *data / std::string(app_config::kIdentifier) / "webview";
    }
    // Set unconditionally, so the module always receives this build's ABI number whatever the
    // caller passed in.
    host.abi = kWindowShellAbi;

    const std::string path = module.string();
    auto library = platform::shared_library::SharedLibrary::open({path.c_str()});
    if (!library) return std::unexpected(fmt::format("the window shell module {}", library.error()));
    WindowShellFactory factory = nullptr;
    std::string error;
    if (!library->bind(factory, kWindowShellFactorySymbol, error)) return std::unexpected(std::move(error));
    // The factory signals failure by returning null; if it also leaves the error empty, a generic
    // message is returned instead.
    WindowShell* shell = factory(host, error);
    if (shell == nullptr) {
        return std::unexpected(error.empty() ? std::string("the window shell could not be started") : error);
    }
    // Ownership of the shell passes to the caller.
    return std::unique_ptr<WindowShell>(shell);
}

}  // namespace halvix::application
