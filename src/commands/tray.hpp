/*
 * Declares the tray command bodies together with the texts they use: four refusals returned as
 * error results and one event name.
 */
#pragma once
// Commands of the module "tray": the panel, its status, the installs, sign-out,
// quit and the launch mode.
#include <string_view>

#include "commands/dispatcher.hpp"

namespace halvix::commands::tray {

// Returned by tray_set_panel_height when the handle has no panel window.
inline constexpr std::string_view kNoPanelWindow = "パネルの窓がありません";
// Returned by tray_quit outside personal mode when the tray behaviour does not allow quitting.
inline constexpr std::string_view kQuitRefused = "組織の設定で、Halvix を終了できません";
// Returned by tray_open_manager when no manager target is stored.
inline constexpr std::string_view kNoManagerUrl = "管理画面の URL がありません";
// Returned by tray_quit when the handle has no process control.
inline constexpr std::string_view kNoProcessControl = "process control is not available";
// Emitted with a null payload after the Copilot settings report Installed.
inline constexpr std::string_view kTrayStateChanged = "tray-state-changed";

Result tray_get_launch_mode(const application::handle::AppHandle& app, const Args& args);
Result tray_get_status(const application::handle::AppHandle& app, const Args& args);
Result tray_set_panel_height(const application::handle::AppHandle& app, const Args& args);
Result tray_hide_panel(const application::handle::AppHandle& app, const Args& args);
Result tray_quit(const application::handle::AppHandle& app, const Args& args);
Result tray_open_manager(const application::handle::AppHandle& app, const Args& args);
Result tray_install_cowork_profile(const application::handle::AppHandle& app, const Args& args);
Result tray_install_copilot_settings(const application::handle::AppHandle& app, const Args& args);
Result tray_sign_out(const application::handle::AppHandle& app, const Args& args);

}  // namespace halvix::commands::tray
