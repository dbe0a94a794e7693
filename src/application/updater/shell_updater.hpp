#pragma once
// The updater as the window shell offers it to the page: check, download (kept
// in memory until it is installed) and install, over the self-updater.

#include <filesystem>
#include <memory>

#include "application/app_config/config.hpp"
#include "application/desktop_services.hpp"
#include "application/updater/updater.hpp"

namespace halvix::application::updater {

// The shell's updater for this build's configuration, or null when the build has
// no signing key (then nothing is ever downloaded or installed).
// `installed_tree` is the folder that holds the running executable.
std::shared_ptr<UpdaterService> make_shell_updater(const app_config::AppConfig& config,
                                                   const std::filesystem::path& installed_tree);

// The same over explicit settings (tests).
std::shared_ptr<UpdaterService> make_shell_updater(UpdaterSettings settings);

}  // namespace halvix::application::updater
