/*
 * Keeps the tray state shared by the callbacks: the login-item flag and the last anchor rectangle,
 * each under its own mutex. It also places, shows, toggles and resizes the panel window next to
 * the tray icon. show_panel stores a new anchor when one is given and then places the window
 * against the last stored anchor; set_panel_height clamps the height and re-places the window the
 * same way. on_sync_finished attempts the login item until one attempt succeeds, and emits the
 * state-change event every time.
 */
#include "application/desktop_shell/tray/panel.hpp"

#include <algorithm>
#include <cmath>

#include "application/handle/app_handle.hpp"
#include "common/json.hpp"
#include "common/try.hpp"

namespace halvix::application::desktop_shell::tray {

bool TrayState::autostart_enabled() const {
    const std::lock_guard lock(autostart_mutex_);
    return autostart_enabled_;
}

// enable runs while autostart_mutex_ is held, so it must not call autostart_enabled. A false
// result leaves the flag clear, and a later call tries again.
void TrayState::enable_autostart_once(const std::function<bool()>& enable) {
    const std::lock_guard lock(autostart_mutex_);
    if (autostart_enabled_) return;
    autostart_enabled_ = enable();
}

std::optional<handle::PhysicalRect> TrayState::anchor() const {
    const std::lock_guard lock(anchor_mutex_);
    return anchor_;
}

void TrayState::set_anchor(const handle::PhysicalRect& anchor) {
    const std::lock_guard lock(anchor_mutex_);
    anchor_ = anchor;
}

// The panel is centred horizontally on the icon, then clamped to the monitor's margins. Example:
// anchor x 1800 with width 24 has centre 1812; a 360-wide panel starts at 1632 before the bounds
// are applied.
PanelPosition panel_position(const handle::PhysicalRect& anchor, const handle::PhysicalSize& outer, const handle::Monitor& monitor) {
    const double ww = outer.width;
    const double wh = outer.height;
    const double mx = monitor.x;
    const double my = monitor.y;
    const double mw = monitor.width;
    const double mh = monitor.height;

    // The left bound is applied last, so it wins when the panel is wider than the room.
    const double x = std::max(std::min(anchor.x + anchor.width / 2 - ww / 2, mx + mw - ww - kHorizontalMargin),
                              mx + kHorizontalMargin);
    // An icon in the upper half (as with a top bar) puts the panel below it; otherwise the panel
    // goes above it.
    const bool icon_in_upper_half = anchor.y + anchor.height / 2 < my + mh / 2;
    const double candidate = icon_in_upper_half ? anchor.y + anchor.height + kIconGap : anchor.y - wh - kIconGap;
    // Likewise the top bound wins for a panel taller than the monitor.
    const double y = std::max(std::min(candidate, my + mh - wh), my);
    // std::round rounds halves away from zero.
    return PanelPosition{static_cast<std::int32_t>(std::round(x)), static_cast<std::int32_t>(std::round(y))};
}

void place_panel(handle::WindowService& window, const handle::PhysicalRect& anchor) {
    auto outer = window.outer_size();
    if (!outer) return;
    std::optional<handle::Monitor> monitor;
    // The monitor is looked up by the anchor's top-left corner, with the primary monitor as
    // fallback. When the size or both monitor lookups fail, the window is left where it is.
    if (auto at = window.monitor_from_point(anchor.x, anchor.y); at && *at) monitor = **at;
    if (!monitor) {
        auto primary = window.primary_monitor();
        if (!primary || !*primary) return;
        monitor = **primary;
    }
    const PanelPosition position = panel_position(anchor, *outer, *monitor);
    (void)window.set_position(position.x, position.y);
}

void show_panel(const std::shared_ptr<handle::WindowService>& window, TrayState& state,
                const std::optional<handle::PhysicalRect>& rect) {
    if (!window) return;
    // Without a new rectangle the previous anchor is reused. If no anchor was ever stored, the
    // window is shown unmoved.
    if (rect) state.set_anchor(*rect);
    if (auto anchor = state.anchor()) place_panel(*window, *anchor);
    (void)window->show();
    (void)window->set_focus();
}

void toggle_panel(const std::shared_ptr<handle::WindowService>& window, TrayState& state, const handle::PhysicalRect& rect) {
    if (!window) return;
    auto visible = window->is_visible();
    // A failed visibility query counts as hidden, so the click shows the panel.
    if (visible && *visible) {
        (void)window->hide();
        return;
    }
    show_panel(window, state, rect);
}

std::expected<void, std::string> set_panel_height(const std::shared_ptr<handle::WindowService>& window, TrayState& state,
                                                  double height) {
    if (!window) return std::unexpected(std::string(kNoPanelWindow));
    // Written so that a NaN from the page ends up at the lower bound.
    const double clamped = !(height >= kPanelMinHeight) ? kPanelMinHeight : std::min(height, kPanelMaxHeight);
    HALVIX_TRY(window->set_size(kPanelWidth, clamped));
    if (auto anchor = state.anchor()) place_panel(*window, *anchor);
    return {};
}

void on_sync_finished(const handle::AppHandle& app) {
    if (app.tray_state) {
        app.tray_state->enable_autostart_once([&app] {
            if (!app.desktop.login_item) return false;
            try {
                // Exceptions from the login-item service count as failure, so the next finished
                // sync tries again instead of aborting here.
                return app.desktop.login_item->enable().has_value();
            } catch (...) {
                return false;
            }
        });
    }
    app.emit_event(kTrayStateChanged, common::json::Json(nullptr));
}

std::optional<handle::PhysicalRect> icon_rect(const std::shared_ptr<handle::TrayService>& tray) {
    // None when there is no tray service, the icon does not exist, or its rectangle cannot be
    // read; callers then fall back to the stored anchor.
    if (!tray || !tray->exists(kTrayIconId)) return std::nullopt;
    auto rect = tray->rect(kTrayIconId);
    if (!rect) return std::nullopt;
    return *rect;
}

// state_ is dereferenced without a check, so a TrayPanel requires non-null tray state.
void TrayPanel::show_panel() { desktop_shell::tray::show_panel(window_, *state_, icon_rect(tray_)); }

void TrayPanel::hide_panel() {
    if (window_) (void)window_->hide();
}

std::expected<void, std::string> TrayPanel::set_panel_height(double height) {
    return desktop_shell::tray::set_panel_height(window_, *state_, height);
}

}  // namespace halvix::application::desktop_shell::tray
