#pragma once
// The panel: the window "main" dropped out of the tray icon. A click on the
// icon toggles it; it is placed against the icon on the icon's monitor, its
// height follows the page, and after every device sync the page is told to
// refresh (and the login item is registered once per run).
//
// Units: the anchor, the window's outer size, monitors and positions are
// physical pixels (screen coordinates, y downwards); the panel's width and
// height are logical points.
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "application/handle/desktop_services.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::desktop_shell::tray {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr double kPanelWidth = 360;      // logical points
inline constexpr double kPanelMinHeight = 120;  // logical points
inline constexpr double kPanelMaxHeight = 720;  // logical points
inline constexpr double kHorizontalMargin = 8;  // physical pixels
inline constexpr double kIconGap = 4;           // physical pixels

inline constexpr std::string_view kNoPanelWindow = "パネルの窓がありません";
inline constexpr std::string_view kTrayStateChanged = "tray-state-changed";

// Shared by the panel and the device-sync hook; the two values have locks of
// their own, each held for one read or write.
class TrayState {
public:
    [[nodiscard]] bool autostart_enabled() const;
    // Runs `enable` unless the flag is set, under the flag's lock, and keeps
    // whether it worked.
    void enable_autostart_once(const std::function<bool()>& enable);

    [[nodiscard]] std::optional<handle::PhysicalRect> anchor() const;
    void set_anchor(const handle::PhysicalRect& anchor);

private:
    mutable std::mutex autostart_mutex_;
    bool autostart_enabled_ = false;
    mutable std::mutex anchor_mutex_;
    std::optional<handle::PhysicalRect> anchor_;
};

struct PanelPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PanelPosition&) const = default;
};

// Where a panel of `outer` size goes against `anchor` on `monitor`: centred
// under (or over) the icon, 8 pixels inside the monitor's left and right edges,
// inside its top and bottom edges; below the icon when the icon's centre lies
// above the monitor's middle, else above it with a gap of 4 pixels.
PanelPosition panel_position(const handle::PhysicalRect& anchor, const handle::PhysicalSize& outer, const handle::Monitor& monitor);

// Moves the window against the anchor on the anchor's monitor (the primary one
// when no monitor holds the anchor's corner); nothing when the window's size or
// no monitor can be read. Failures are ignored.
void place_panel(handle::WindowService& window, const handle::PhysicalRect& anchor);

// Stores the rectangle (when given; the shell gives it in physical pixels) as
// the anchor, places the panel against the
// anchor, shows and focuses it. No window: nothing.
void show_panel(const std::shared_ptr<handle::WindowService>& window, TrayState& state,
                const std::optional<handle::PhysicalRect>& rect);

// Hides a visible panel, shows a hidden one (or one whose visibility cannot be read).
void toggle_panel(const std::shared_ptr<handle::WindowService>& window, TrayState& state, const handle::PhysicalRect& rect);

// Clamps the height to 120..720 points, resizes the panel to 360 points wide
// and keeps it against the anchor.
std::expected<void, std::string> set_panel_height(const std::shared_ptr<handle::WindowService>& window, TrayState& state,
                                                  double height);

// After every device sync: registers the login item unless that already worked
// in this run, then tells the page to refresh ("tray-state-changed").
void on_sync_finished(const handle::AppHandle& app);

// The panel service over the shell's window and tray icon.
class TrayPanel final : public handle::PanelService {
public:
    TrayPanel(std::shared_ptr<handle::WindowService> window, std::shared_ptr<handle::TrayService> tray,
              std::shared_ptr<TrayState> state)
        : window_(std::move(window)), tray_(std::move(tray)), state_(std::move(state)) {}

    // Shows the panel against the tray icon's rectangle (the last anchor when
    // the icon or its rectangle is unavailable).
    void show_panel() override;
    void hide_panel() override;
    std::expected<void, std::string> set_panel_height(double height) override;

    void show_panel_at(const std::optional<handle::PhysicalRect>& rect) { desktop_shell::tray::show_panel(window_, *state_, rect); }
    void toggle(const handle::PhysicalRect& rect) { toggle_panel(window_, *state_, rect); }
    [[nodiscard]] const std::shared_ptr<TrayState>& state() const { return state_; }

private:
    std::shared_ptr<handle::WindowService> window_;
    std::shared_ptr<handle::TrayService> tray_;
    std::shared_ptr<TrayState> state_;
};

// The tray icon's rectangle; none when there is no icon or it cannot be read.
std::optional<handle::PhysicalRect> icon_rect(const std::shared_ptr<handle::TrayService>& tray);

}  // namespace halvix::application::desktop_shell::tray
