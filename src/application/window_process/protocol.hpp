#pragma once
// The records the application and its window process exchange, as JSON.
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_config/assets.hpp"
#include "application/app_config/config.hpp"
#include "application/desktop_services.hpp"
#include "application/window_shell.hpp"
#include "common/json.hpp"

namespace halvix::application::window_process {

using common::json::OrderedJson;

// The window process's executable, beside the application's.
inline constexpr std::string_view kWindowExecutableName = "halvix-window";

std::string_view window_event_name(WindowEvent event);
std::optional<WindowEvent> window_event_from(std::string_view name);
std::string_view lifecycle_name(LifecycleEvent event);
std::optional<LifecycleEvent> lifecycle_from(std::string_view name);

OrderedJson monitor_json(const std::optional<Monitor>& monitor);
std::expected<std::optional<Monitor>, std::string> monitor_from(const OrderedJson& value);
OrderedJson rect_json(const std::optional<PhysicalRect>& rect);
std::expected<std::optional<PhysicalRect>, std::string> rect_from(const OrderedJson& value);

OrderedJson tray_event_json(std::string_view id, const TrayIconEvent& event);
std::expected<TrayIconEvent, std::string> tray_event_from(const OrderedJson& value);
OrderedJson tray_spec_json(const TrayIconSpec& spec);
std::expected<TrayIconSpec, std::string> tray_spec_from(const OrderedJson& value);
OrderedJson dialog_json(const MessageDialog& dialog);
std::expected<MessageDialog, std::string> dialog_from(const OrderedJson& value);

// A page file: {"type", "bytes" (Base64)}; null when there is none.
OrderedJson asset_json(const std::optional<app_config::Asset>& asset);

// What the window needs of the configuration: the window's settings, the
// content security policy, the version and the window's permission set.
OrderedJson window_config_json(const app_config::AppConfig& config);

// A configuration read back in the window process; the record's views point
// into this object, which must outlive every use of `config`.
struct ReceivedConfig {
    app_config::AppConfig config;

    std::deque<std::string> texts;
    std::vector<app_config::Permission> allowed;
    app_config::PermissionSet permissions;
};
std::expected<std::unique_ptr<ReceivedConfig>, std::string> window_config_from(const OrderedJson& value);

// Small readers of a request's arguments (a missing or mistyped member gives the default).
std::string text_arg(const OrderedJson& args, const char* key);
double number_arg(const OrderedJson& args, const char* key);

}  // namespace halvix::application::window_process
