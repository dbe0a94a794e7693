#pragma once
// The updater as the window shell offers it to the page: check, download (kept
// in a staging folder beside the application until it is installed) and
// install, over the self-updater. Made at start, it removes what an install
// cut short left beside the application.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "application/handle/app_config/config.hpp"
#include "application/handle/desktop_services.hpp"
#include "application/desktop_shell/updater/updater.hpp"

namespace halvix::application::desktop_shell::updater {

// The application folder of the running executable: `/x/Halvix` for
// `/x/Halvix/Contents/MacOS/halvix`. An executable elsewhere has none.
std::expected<std::filesystem::path, std::string> application_folder(const std::filesystem::path& executable);

// The shell's updater for this build's configuration, or null when the build has
// no signing key (then nothing is ever downloaded or installed). An update
// replaces the application folder of `executable` as a whole; when it runs from
// no application folder, every call fails with the reason.
std::shared_ptr<handle::UpdaterService> make_shell_updater(const handle::app_config::AppConfig& config,
                                                   const std::filesystem::path& executable);

// The same over explicit settings (tests).
std::shared_ptr<handle::UpdaterService> make_shell_updater(UpdaterSettings settings);

}  // namespace halvix::application::desktop_shell::updater
