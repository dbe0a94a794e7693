#pragma once
// The records the application and its window process exchange, as JSON.
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_config/assets.hpp"
#include "application/handle/app_config/config.hpp"
#include "application/handle/desktop_services.hpp"
#include "application/handle/window_shell.hpp"
#include "common/json.hpp"

namespace halvix::application::desktop_shell::window_process {

using common::json::OrderedJson;

// The window process's executable, beside the application's.
inline constexpr std::string_view kWindowExecutableName = "halvix-window";

std::string_view window_event_name(handle::WindowEvent event);
std::optional<handle::WindowEvent> window_event_from(std::string_view name);
std::string_view lifecycle_name(handle::LifecycleEvent event);
std::optional<handle::LifecycleEvent> lifecycle_from(std::string_view name);

OrderedJson monitor_json(const std::optional<handle::Monitor>& monitor);
std::expected<std::optional<handle::Monitor>, std::string> monitor_from(const OrderedJson& value);
OrderedJson rect_json(const std::optional<handle::PhysicalRect>& rect);
std::expected<std::optional<handle::PhysicalRect>, std::string> rect_from(const OrderedJson& value);

OrderedJson tray_event_json(std::string_view id, const handle::TrayIconEvent& event);
std::expected<handle::TrayIconEvent, std::string> tray_event_from(const OrderedJson& value);
OrderedJson tray_spec_json(const handle::TrayIconSpec& spec);
std::expected<handle::TrayIconSpec, std::string> tray_spec_from(const OrderedJson& value);
OrderedJson dialog_json(const handle::MessageDialog& dialog);
std::expected<handle::MessageDialog, std::string> dialog_from(const OrderedJson& value);

// A page file: {"type", "bytes" (Base64)}; null when there is none.
OrderedJson asset_json(const std::optional<handle::app_config::Asset>& asset);

// What the window needs of the configuration: the window's settings, the
// content security policy, the version and the window's permission set.
OrderedJson window_config_json(const handle::app_config::AppConfig& config);

// A configuration read back in the window process; the record's views point
// into this object, which must outlive every use of `config`.
struct ReceivedConfig {
    handle::app_config::AppConfig config;

    std::deque<std::string> texts;
    std::vector<handle::app_config::Permission> allowed;
    handle::app_config::PermissionSet permissions;
};
std::expected<std::unique_ptr<ReceivedConfig>, std::string> window_config_from(const OrderedJson& value);

// Small readers of a request's arguments (a missing or mistyped member gives the default).
std::string text_arg(const OrderedJson& args, const char* key);
double number_arg(const OrderedJson& args, const char* key);

}  // namespace halvix::application::desktop_shell::window_process
