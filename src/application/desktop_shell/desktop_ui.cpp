/*
 * Sets up the tray icon and the panel window at start-up, and shows the panel on request. setup
 * checks the embedded PNG, then creates the icon with a click handler that toggles the panel. Next
 * it sets the panel window's taskbar flag and event handler. Finally it shows the panel once per
 * database, recording that in a setting. The callbacks hold the window only weakly and do nothing
 * once it is gone. The tray state is shared between the icon callback and the first-start panel.
 */
#include "application/desktop_shell/desktop_ui.hpp"

#include "application/handle/app_config/config.hpp"
#include "application/desktop_shell/desktop_integration.hpp"
#include "application/desktop_shell/tray/icon.hpp"
#include "application/desktop_shell/tray/panel.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::desktop_shell::desktop_ui {

// Presses, middle-button clicks and non-click events are ignored; only the release of another
// button toggles.
bool is_toggle_click(const handle::TrayIconEvent& event) {
    return event.kind == handle::TrayIconEvent::Kind::Click && event.button != handle::MouseButton::Middle &&
           event.state == handle::MouseButtonState::Up;
}

// Results of hide() are ignored. A close request returns true so the caller prevents the close; a
// focus loss hides the panel but returns false.
bool handle_window_event(handle::WindowService& window, handle::WindowEvent event) {
    switch (event) {
        case handle::WindowEvent::CloseRequested:
            (void)window.hide();
            return true;
        case handle::WindowEvent::FocusLost:
            (void)window.hide();
            return false;
        case handle::WindowEvent::Focused:
        case handle::WindowEvent::Other:
            return false;
    }
    return false;
}

std::expected<void, std::string> setup(const handle::AppHandle& app, const std::vector<std::string>& args) {
    // The menu-bar accessory policy has no counterpart here: the panel window is
    // kept out of the taskbar below.
    auto state = app.tray_state ? app.tray_state : std::make_shared<desktop_shell::tray::TrayState>();

    // The tray icon.
    const std::string_view png = desktop_shell::tray::icon_png();
    // The embedded image is validated before the tray service is needed, so a damaged PNG fails
    // setup; the decoded size itself is discarded.
    HALVIX_TRY(desktop_shell::tray::read_rgba_png(png));
    if (!app.desktop.tray) return std::unexpected(std::string(kNoTrayService));
    std::weak_ptr<handle::WindowService> weak_window = app.desktop.window(desktop_shell::tray::kMainWindow);
    handle::TrayIconSpec spec{.id = std::string(desktop_shell::tray::kTrayIconId),
                      .tooltip = std::string(handle::app_config::kProductName),
                      .png = std::string(png),
                      .template_image = true};
    // The callback holds the tray state by shared pointer, which keeps the state alive as long as
    // the icon's handler.
    auto created = app.desktop.tray->create(spec, [weak_window, state](const handle::TrayIconEvent& event) {
        if (!is_toggle_click(event)) return;
        desktop_shell::tray::toggle_panel(weak_window.lock(), *state, event.rect);
    });
    HALVIX_TRY(created);

    // The panel window.
    if (auto window = app.desktop.window(desktop_shell::tray::kMainWindow)) {
        HALVIX_TRY(window->set_skip_taskbar(true));
        window->on_event([weak_window](handle::WindowEvent event) {
            auto locked = weak_window.lock();
            return locked ? handle_window_event(*locked, event) : false;
        });
    }

    // The first-start panel, once per database, never for a start at log-in.
    for (const std::string& arg : args) {
        // An exact match is required; a log-in start neither shows the panel nor records the
        // setting.
        if (arg == desktop_shell::desktop_integration::kHiddenStartup) return {};
    }
    if (!app.database) return {};
    auto introduced = app.database->get_setting(kTrayPanelIntroduced);
    HALVIX_TRY(introduced);
    // Any stored value counts as introduced. The setting is written before the panel is shown, so
    // a failed write returns an error and shows nothing.
    if (*introduced) return {};
    HALVIX_TRY(app.database->set_setting(kTrayPanelIntroduced, "true"));
    desktop_shell::tray::show_panel(app.desktop.window(desktop_shell::tray::kMainWindow), *state, desktop_shell::tray::icon_rect(app.desktop.tray));
    return {};
}

void show_panel(const handle::AppHandle& app) {
    auto window = app.desktop.window(desktop_shell::tray::kMainWindow);
    if (!window) return;
    // Without tray state the panel cannot be anchored here, so the desktop's own panel service is
    // asked instead; it does nothing when there is none.
    if (app.tray_state) {
        desktop_shell::tray::show_panel(window, *app.tray_state, desktop_shell::tray::icon_rect(app.desktop.tray));
    } else {
        app.desktop.show_panel();
    }
}

}  // namespace halvix::application::desktop_shell::desktop_ui
