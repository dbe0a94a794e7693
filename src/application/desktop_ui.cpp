/*
 * Wires the tray icon and the panel window together. setup first checks that the embedded icon
 * decodes, then creates the icon with a callback that toggles the panel on a button release. It
 * keeps the panel out of the taskbar, hides it on a close request or on focus loss, and shows it
 * once on a first start. Both callbacks hold the window weakly, so they do nothing once the window
 * is gone. show_panel reopens the panel through the tray's shared state when the handle carries
 * one, and through the desktop service otherwise.
 */
#include "application/desktop_ui.hpp"

#include "application/app_config/config.hpp"
#include "application/desktop_integration.hpp"
#include "application/tray/icon.hpp"
#include "application/tray/panel.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::desktop_ui {

// A press alone never toggles: only the release of a button other than the middle one counts, so a
// click's down and up do not toggle twice.
bool is_toggle_click(const TrayIconEvent& event) {
    return event.kind == TrayIconEvent::Kind::Click && event.button != MouseButton::Middle &&
           event.state == MouseButtonState::Up;
}

// Returns whether the event is consumed. A close request is turned into a hide and returns true;
// focus loss also hides the window but returns false, so the event still goes on.
bool handle_window_event(WindowService& window, WindowEvent event) {
    switch (event) {
        case WindowEvent::CloseRequested:
            (void)window.hide();
            return true;
        case WindowEvent::FocusLost:
            (void)window.hide();
            return false;
        case WindowEvent::Focused:
        case WindowEvent::Other:
            return false;
    }
    return false;
}

std::expected<void, std::string> setup(const AppHandle& app, const std::vector<std::string>& args) {
    // The menu-bar accessory policy has no counterpart here: the panel window is
    // kept out of the taskbar below.
    auto state = app.tray_state ? app.tray_state : std::make_shared<tray::TrayState>();

    // The tray icon.
    const std::string_view png = tray::icon_png();
    HALVIX_TRY(tray::read_rgba_png(png));
    if (!app.desktop.tray) return std::unexpected(std::string(kNoTrayService));
    std::weak_ptr<WindowService> weak_window = app.desktop.window(tray::kMainWindow);
    TrayIconSpec spec{.id = std::string(tray::kTrayIconId),
                      .tooltip = std::string(app_config::kProductName),
                      .png = std::string(png),
                      .template_image = true};
    // The callback captures the window weakly, so the icon does not keep the window alive, and it
    // shares the tray state, which outlives setup.
    auto created = app.desktop.tray->create(spec, [weak_window, state](const TrayIconEvent& event) {
        if (!is_toggle_click(event)) return;
        tray::toggle_panel(weak_window.lock(), *state, event.rect);
    });
    HALVIX_TRY(created);

    // The panel window.
    if (auto window = app.desktop.window(tray::kMainWindow)) {
        HALVIX_TRY(window->set_skip_taskbar(true));
        window->on_event([weak_window](WindowEvent event) {
            auto locked = weak_window.lock();
            return locked ? handle_window_event(*locked, event) : false;
        });
    }

    // The first-start panel, once per database, never for a start at log-in.
    for (const std::string& arg : args) {
        // A start at log-in returns before the setting is read or written, so the first start by
        // hand still shows the panel.
        if (arg == desktop_integration::kHiddenStartup) return {};
    }
    if (!app.database) return {};
    auto introduced = app.database->get_setting(kTrayPanelIntroduced);
    HALVIX_TRY(introduced);
    if (*introduced) return {};
    // The setting is written before the panel is shown, so a failed write returns the error and no
    // panel appears.
    HALVIX_TRY(app.database->set_setting(kTrayPanelIntroduced, "true"));
    tray::show_panel(app.desktop.window(tray::kMainWindow), *state, tray::icon_rect(app.desktop.tray));
    return {};
}

void show_panel(const AppHandle& app) {
    auto window = app.desktop.window(tray::kMainWindow);
    if (!window) return;
    if (app.tray_state) {
        tray::show_panel(window, *app.tray_state, tray::icon_rect(app.desktop.tray));
    } else {
        app.desktop.show_panel();
    }
}

}  // namespace halvix::application::desktop_ui
