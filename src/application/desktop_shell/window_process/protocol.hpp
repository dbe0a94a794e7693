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

// The names of the calls on the channel: both ends spell them from here.
namespace call {

// The application's calls to the window process. The window's and the tray's
// share a prefix each: the window process refuses a window call while there
// is no window.
inline constexpr std::string_view kWindowPrefix = "window.";
inline constexpr std::string_view kWindowCreate = "window.create";
inline constexpr std::string_view kWindowShow = "window.show";
inline constexpr std::string_view kWindowHide = "window.hide";
inline constexpr std::string_view kWindowFocus = "window.focus";
inline constexpr std::string_view kWindowCenter = "window.center";
inline constexpr std::string_view kWindowSetSize = "window.set_size";
inline constexpr std::string_view kWindowSetPosition = "window.set_position";
inline constexpr std::string_view kWindowSetSkipTaskbar = "window.set_skip_taskbar";
inline constexpr std::string_view kWindowOuterSize = "window.outer_size";
inline constexpr std::string_view kWindowScaleFactor = "window.scale_factor";
inline constexpr std::string_view kWindowIsVisible = "window.is_visible";
inline constexpr std::string_view kWindowMonitorFromPoint = "window.monitor_from_point";
inline constexpr std::string_view kWindowPrimaryMonitor = "window.primary_monitor";
inline constexpr std::string_view kTrayPrefix = "tray.";
inline constexpr std::string_view kTrayCreate = "tray.create";
inline constexpr std::string_view kTrayExists = "tray.exists";
inline constexpr std::string_view kTrayRect = "tray.rect";
inline constexpr std::string_view kDialogMessage = "dialog.message";
inline constexpr std::string_view kEmit = "emit";  // an event for the page
inline constexpr std::string_view kQuit = "quit";

// The window process's calls to the application.
inline constexpr std::string_view kAsset = "asset";    // a page file
inline constexpr std::string_view kInvoke = "invoke";  // the page calls a command or a service
inline constexpr std::string_view kWindowEvent = "window_event";
inline constexpr std::string_view kTrayEvent = "tray_event";
inline constexpr std::string_view kLifecycle = "lifecycle";
inline constexpr std::string_view kEnded = "ended";    // the window process's loop has ended
inline constexpr std::string_view kFailed = "failed";  // why the window process cannot go on

static_assert(kWindowCreate.starts_with(kWindowPrefix) && kWindowShow.starts_with(kWindowPrefix) &&
              kWindowHide.starts_with(kWindowPrefix) && kWindowFocus.starts_with(kWindowPrefix) &&
              kWindowCenter.starts_with(kWindowPrefix) && kWindowSetSize.starts_with(kWindowPrefix) &&
              kWindowSetPosition.starts_with(kWindowPrefix) && kWindowSetSkipTaskbar.starts_with(kWindowPrefix) &&
              kWindowOuterSize.starts_with(kWindowPrefix) && kWindowScaleFactor.starts_with(kWindowPrefix) &&
              kWindowIsVisible.starts_with(kWindowPrefix) && kWindowMonitorFromPoint.starts_with(kWindowPrefix) &&
              kWindowPrimaryMonitor.starts_with(kWindowPrefix));
static_assert(kTrayCreate.starts_with(kTrayPrefix) && kTrayExists.starts_with(kTrayPrefix) &&
              kTrayRect.starts_with(kTrayPrefix));

}  // namespace call

// What a page's invoke call names: an application command or a shell service.
namespace invoke_kind {
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kService = "service";
}  // namespace invoke_kind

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
