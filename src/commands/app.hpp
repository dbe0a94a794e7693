#pragma once
// Commands of the module "app": metadata, platform and the update gate.
#include "application/handle/app_config/config.hpp"
#include "commands/dispatcher.hpp"
#include "common/json.hpp"

namespace halvix::commands::app {

// The reply of get_metadata.
struct AppMetadata {
    std::string version;
    bool is_packaged = true;
    bool auto_update = false;

    // {"version", "isPackaged", "autoUpdate"}.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

AppMetadata metadata(const application::handle::app_config::AppConfig& config);

// "macos": the wire value this system always answers.
inline constexpr std::string_view kDesktopPlatform = "macos";

Result get_metadata(const application::handle::AppHandle& app, const Args& args);
Result system_get_platform(const application::handle::AppHandle& app, const Args& args);
Result update_install_begin(const application::handle::AppHandle& app, const Args& args);
Result update_install_abort(const application::handle::AppHandle& app, const Args& args);

}  // namespace halvix::commands::app
