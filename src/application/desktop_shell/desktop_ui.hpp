#pragma once
// Bringing up the tray icon and the panel at start-up, and showing the panel
// from elsewhere (a second launch, a re-open, a connect link).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/handle/desktop_services.hpp"

namespace halvix::application::desktop_shell::desktop_ui {

inline constexpr std::string_view kTrayPanelIntroduced = "trayPanelIntroduced";
inline constexpr std::string_view kNoTrayService = "the tray icon service is not available";

// Whether a tray icon event toggles the panel: the release of the left or the
// right button.
bool is_toggle_click(const handle::TrayIconEvent& event);

// What the panel window does with its own events: a close request is refused
// and hides it, losing the focus hides it. Answers true for a close it prevents.
bool handle_window_event(handle::WindowService& window, handle::WindowEvent event);

// The tray icon (id "main", tooltip, the product mark as a template image, the
// click handler), the panel window's event handler and taskbar setting, and the
// first-start panel (unless `args` hold "--hidden-startup"), in this order. A
// failure of the icon, the taskbar request or the setting is returned.
std::expected<void, std::string> setup(const handle::AppHandle& app, const std::vector<std::string>& args);

// Shows the panel against the tray icon (the last anchor when its rectangle is
// unavailable). Never fails.
void show_panel(const handle::AppHandle& app);

}  // namespace halvix::application::desktop_shell::desktop_ui
