// The panel against the tray icon: placement, toggling, the click filter,
// height clamping, window events, the first-start panel and the hook run after
// every device sync, on the recording fake of the window shell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/desktop_shell/desktop_ui.hpp"
#include "application/desktop_shell/tray/icon.hpp"
#include "application/desktop_shell/tray/panel.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fake_shell.hpp"
#include "support/fresh_database.hpp"

namespace {

using namespace halvix::application;
using halvix::test_support::FakeShell;
namespace tray = halvix::application::desktop_shell::tray;
using Strings = std::vector<std::string>;

// Each case gives the icon rect (x, y, width, height) in pixels, the panel size in pixels, the
// monitor (x, y, width, height, scale) and the expected top-left corner. In these cases x is the
// icon centre minus half the panel width, kept between monitor left + 8 and monitor right - width
// - 8. y is 4 below the icon, or the panel height plus 4 above its top when the icon centre is at
// or below the monitor's middle. Where bounds conflict, the top edge and left margin win.
TEST(PanelPlacement, FromTheIconAndTheMonitor) {
    struct Case {
        const char* what;
        handle::PhysicalRect icon;
        handle::PhysicalSize panel;
        handle::Monitor monitor;
        tray::PanelPosition expected;
    };
    // More traced cases: for the top edge, centre 720 - 180 = 540 and 48 + 4 = 52. For the bottom
    // bar, centre 876 is below the middle 450, so y = 852 - 480 - 4 = 368. For negative x, -180 -
    // 270 = -450 exceeds the right bound 0 - 540 - 8 = -548. The centres 720.5 and -979.5 give
    // 540.5 and -1159.5, shown as 541 and -1160.
    const std::vector<Case> cases{
        // 360 points at scale 2 are 720 pixels: the right bound 1440 - 720 - 8 wins over the centre 1060.
        {"right end", {1400, 0, 40, 48}, {720, 480}, {0, 0, 1440, 900, 2.0}, {712, 52}},
        {"top edge, below the icon", {700, 0, 40, 48}, {360, 480}, {0, 0, 1440, 900, 1.0}, {540, 52}},
        {"left end", {0, 0, 24, 24}, {360, 480}, {0, 0, 1440, 900, 1.0}, {8, 28}},
        {"bottom panel bar, above the icon", {700, 852, 40, 48}, {360, 480}, {0, 0, 1440, 900, 1.0}, {540, 368}},
        {"icon centre exactly at the middle goes above", {700, 426, 40, 48}, {360, 400}, {0, 0, 1440, 900, 1.0},
         {540, 22}},
        {"taller than the monitor: the top edge", {700, 0, 40, 48}, {360, 1200}, {0, 0, 1440, 900, 1.0}, {540, 0}},
        {"wider than the monitor: the left margin", {100, 0, 40, 48}, {2000, 480}, {0, 0, 1440, 900, 1.0}, {8, 52}},
        {"second monitor to the right", {3000, 0, 44, 44}, {720, 960}, {1920, 0, 2560, 1440, 2.0}, {2662, 48}},
        {"second monitor to the left, negative x", {-200, 1000, 40, 40}, {540, 720}, {-1920, 0, 1920, 1080, 1.5},
         {-548, 276}},
        {"monitor below another, clamped at its bottom", {100, 2000, 40, 40}, {360, 480}, {0, 1080, 1920, 1080, 1.0},
         {8, 1516}},
        {"a half rounds up", {700, 0, 41, 48}, {360, 480}, {0, 0, 1440, 900, 1.0}, {541, 52}},
        {"a negative half rounds down", {-1000, 0, 41, 48}, {360, 480}, {-1920, 0, 1920, 1080, 1.0}, {-1160, 52}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray::panel_position(c.icon, c.panel, c.monitor), c.expected) << c.what;
    }
}

// place_panel reads the window's outer size and monitor list itself; here the size is 720 by 960
// pixels.
TEST(PanelPlacement, TheWindowIsMovedOnTheIconsMonitorOrThePrimaryOne) {
    FakeShell shell;
    shell.window->size = {720, 960};
    shell.window->monitors = {{0, 0, 1440, 900, 2.0}, {1440, 0, 2560, 1440, 2.0}};

    // The icon lies on the second monitor: centre 3020 - 360 = 2660 and y = 40 + 4 = 44.
    tray::place_panel(*shell.window, {3000, 0, 40, 40});
    EXPECT_EQ(shell.window->position, (std::pair<std::int32_t, std::int32_t>{2660, 44}));

    // Outside every monitor: the primary one.
    tray::place_panel(*shell.window, {-500, -500, 40, 40});
    // On the primary monitor, the centre -480 - 360 is raised to the margin 8, and y = -460 + 4 =
    // -456 is raised to the top edge 0.
    EXPECT_EQ(shell.window->position, (std::pair<std::int32_t, std::int32_t>{8, 0}));

    // No monitor at all, or no size: not moved.
    shell.window->clear_requests();
    shell.window->monitors.clear();
    tray::place_panel(*shell.window, {10, 10, 40, 40});
    shell.window->fail("outer_size");
    tray::place_panel(*shell.window, {10, 10, 40, 40});
    // Only the absence of set_position is checked; other requests such as outer_size may still be
    // recorded.
    for (const auto& request : shell.window->requests()) EXPECT_EQ(request.rfind("set_position", 0), std::string::npos);
}

// A panel over a 720 by 480 window on one 1440 by 900 monitor at scale 2, sharing its TrayState so
// tests can set and read the anchor.
struct PanelFixture {
    FakeShell shell;
    std::shared_ptr<tray::TrayState> state = std::make_shared<tray::TrayState>();
    std::shared_ptr<tray::TrayPanel> panel;

    PanelFixture() {
        shell.window->size = {720, 480};
        shell.window->monitors = {{0, 0, 1440, 900, 2.0}};
        panel = std::make_shared<tray::TrayPanel>(shell.window, shell.tray, state);
    }
};

// The cases show heights kept between 120 and 720, fractional heights passed unchanged, and a
// width of 360 for every height.
TEST(PanelHeight, ClampedAndKeptAgainstTheIcon) {
    struct Case {
        double height;
        std::string size;
    };
    const std::vector<Case> cases{{50, "set_size 360 120"},
                                  {120, "set_size 360 120"},
                                  {400.5, "set_size 360 400.5"},
                                  {720, "set_size 360 720"},
                                  {10000, "set_size 360 720"}};
    for (const auto& c : cases) {
        // A fresh fixture per case keeps each request list to that case alone.
        PanelFixture f;
        // Without an anchor the panel is only resized.
        ASSERT_TRUE(f.panel->set_panel_height(c.height).has_value());
        EXPECT_EQ(f.shell.window->requests(), Strings{c.size}) << c.height;

        // With an anchor, the resize is followed by placing the panel again against the icon; x
        // depends only on the width, so the position is 712 52 for every height.
        f.state->set_anchor({1400, 0, 40, 48});
        f.shell.window->clear_requests();
        ASSERT_TRUE(f.panel->set_panel_height(c.height).has_value());
        const auto requests = f.shell.window->requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), c.size);
        EXPECT_EQ(requests.back(), "set_position 712 52");
    }
}

TEST(PanelHeight, MissingWindowAndFailedResizeAreTexts) {
    tray::TrayState state;
    // The free function with no window returns a text instead of touching anything.
    EXPECT_EQ(tray::set_panel_height(nullptr, state, 300).error(), "パネルの窓がありません");
    PanelFixture f;
    f.shell.window->fail("set_size", "resize refused");
    // A refused resize passes the shell's text through unchanged.
    EXPECT_EQ(f.panel->set_panel_height(300).error(), "resize refused");
}

// Only a Click whose left or right button comes up toggles; a press, the middle button, a double
// click and hover events do not.
TEST(PanelToggle, ClicksReleasingTheLeftOrRightButtonToggle) {
    struct Case {
        handle::TrayIconEvent event;
        bool toggles;
    };
    const handle::PhysicalRect icon{1400, 0, 40, 48};
    using K = handle::TrayIconEvent::Kind;
    const std::vector<Case> cases{
        {{K::Click, handle::MouseButton::Left, handle::MouseButtonState::Up, icon}, true},
        {{K::Click, handle::MouseButton::Right, handle::MouseButtonState::Up, icon}, true},
        {{K::Click, handle::MouseButton::Left, handle::MouseButtonState::Down, icon}, false},
        {{K::Click, handle::MouseButton::Middle, handle::MouseButtonState::Up, icon}, false},
        {{K::DoubleClick, handle::MouseButton::Left, handle::MouseButtonState::Up, icon}, false},
        {{K::Enter, handle::MouseButton::Left, handle::MouseButtonState::Up, icon}, false},
        {{K::Move, handle::MouseButton::Left, handle::MouseButtonState::Up, icon}, false},
        {{K::Leave, handle::MouseButton::Left, handle::MouseButtonState::Up, icon}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_shell::desktop_ui::is_toggle_click(c.event), c.toggles);

    // Toggling a hidden panel reads visibility, then the size and the monitor at the icon's
    // origin, places the panel, shows it and focuses it; the clicked rect becomes the anchor.
    PanelFixture f;
    f.panel->toggle(icon);
    EXPECT_EQ(f.shell.window->requests(),
              (Strings{"is_visible", "outer_size", "monitor_from_point 1400 0", "set_position 712 52", "show",
                       "set_focus"}));
    EXPECT_EQ(f.state->anchor(), icon);
    f.shell.window->clear_requests();
    // The panel is now visible, so this click only hides it and its rect is not used.
    f.panel->toggle({0, 0, 10, 10});
    EXPECT_EQ(f.shell.window->requests(), (Strings{"is_visible", "hide"}));
    EXPECT_EQ(f.state->anchor(), icon);  // a hiding click keeps the anchor

    // Visibility that cannot be read counts as hidden.
    f.shell.window->fail("is_visible");
    // A readable true would mean a hide; since the read fails, the panel is shown and focused
    // instead.
    f.shell.window->visible = true;
    f.shell.window->clear_requests();
    f.panel->toggle(icon);
    EXPECT_EQ(f.shell.window->requests().back(), "set_focus");
}

TEST(PanelShow, WithoutAnIconRectangleTheLastAnchorIsUsed) {
    PanelFixture f;
    // No anchor yet and no icon: shown wherever the window is.
    f.panel->show_panel();
    // Without an anchor, show_panel skips outer_size and placement.
    EXPECT_EQ(f.shell.window->requests(), (Strings{"show", "set_focus"}));

    f.state->set_anchor({1400, 0, 40, 48});
    f.shell.window->clear_requests();
    f.panel->show_panel();
    // With an anchor, show_panel places the panel against it first: the toggle sequence without
    // the visibility read.
    EXPECT_EQ(f.shell.window->requests(),
              (Strings{"outer_size", "monitor_from_point 1400 0", "set_position 712 52", "show", "set_focus"}));

    // Failures of show and focus are ignored.
    f.shell.window->fail("show");
    f.shell.window->fail("set_focus");
    f.panel->show_panel();
}

TEST(PanelWindowEvents, CloseIsPreventedAndHidesFocusLossHides) {
    FakeShell shell;
    shell.window->visible = true;
    // A true result means the close is prevented; the window is hidden instead.
    EXPECT_TRUE(desktop_shell::desktop_ui::handle_window_event(*shell.window, handle::WindowEvent::CloseRequested));
    EXPECT_FALSE(shell.window->visible);
    shell.window->visible = true;
    // Focus loss hides the window but returns false, so the event is not blocked.
    EXPECT_FALSE(desktop_shell::desktop_ui::handle_window_event(*shell.window, handle::WindowEvent::FocusLost));
    EXPECT_FALSE(shell.window->visible);
    shell.window->clear_requests();
    EXPECT_FALSE(desktop_shell::desktop_ui::handle_window_event(*shell.window, handle::WindowEvent::Focused));
    EXPECT_FALSE(desktop_shell::desktop_ui::handle_window_event(*shell.window, handle::WindowEvent::Other));
    // Focused and Other neither hide the window nor call it at all.
    EXPECT_TRUE(shell.window->requests().empty());
    // A failed hide still prevents the close.
    shell.window->fail("hide");
    EXPECT_TRUE(desktop_shell::desktop_ui::handle_window_event(*shell.window, handle::WindowEvent::CloseRequested));
}

TEST(PanelSyncHook, LoginItemOnceThenOnlyTheRefreshEvent) {
    FakeShell shell;
    handle::AppHandle app;
    shell.install(app);
    app.tray_state = std::make_shared<tray::TrayState>();

    // The login item refuses to enable, so autostart stays off, yet the hook still emits the
    // refresh event with a null payload.
    shell.login_item->fail("enable", "no autostart folder");
    tray::on_sync_finished(app);
    EXPECT_FALSE(app.tray_state->autostart_enabled());
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].name, "tray-state-changed");
    EXPECT_TRUE(shell.events()[0].payload.is_null());

    // Retried after the next sync; once it worked, never again in this run.
    shell.login_item = std::make_shared<halvix::test_support::FakeLoginItem>();
    // The new login item is set both on the fake shell and in the app's desktop handles, since the
    // hook reads it from the app.
    app.desktop.login_item = shell.login_item;
    // The first sync enables autostart and the second skips enabling; each sync adds one event, so
    // one plus two gives three.
    tray::on_sync_finished(app);
    tray::on_sync_finished(app);
    EXPECT_TRUE(app.tray_state->autostart_enabled());
    EXPECT_EQ(shell.login_item->requests(), Strings{"enable"});
    EXPECT_EQ(shell.events().size(), 3u);
}

// read_rgba_png yields the image size for a valid RGBA PNG and no value for other bytes.
TEST(TrayIcon, TheEmbeddedMarkIsA64PixelRgbaPng) {
    EXPECT_EQ(tray::read_rgba_png(tray::icon_png()), (tray::ImageSize{64, 64}));
    EXPECT_FALSE(tray::read_rgba_png("not a png").has_value());
    // The first 100 bytes of the real icon are rejected as well.
    std::string truncated(tray::icon_png().substr(0, 100));
    EXPECT_FALSE(tray::read_rgba_png(truncated).has_value());
}

// The full setup environment: a fresh database, the fake shell installed into the app, a panel
// over the fake window and tray, and an icon rect that the fake tray reports at the monitor's
// right end.
struct SetupFixture {
    halvix::test_support::FreshDatabase fresh;
    FakeShell shell;
    handle::AppHandle app;

    SetupFixture() {
        app.database = fresh.shared_db();
        shell.install(app);
        app.tray_state = std::make_shared<tray::TrayState>();
        app.desktop.panel = std::make_shared<tray::TrayPanel>(shell.window, shell.tray, app.tray_state);
        shell.window->monitors = {{0, 0, 1440, 900, 2.0}};
        shell.window->size = {720, 480};
        shell.tray->icon_rect = handle::PhysicalRect{1400, 0, 40, 48};
    }
};

TEST(DesktopUiSetup, IconWindowAndTheFirstStartPanelOnce) {
    SetupFixture f;
    // The argument list is the command line; without --hidden-startup a first start shows the
    // panel.
    ASSERT_TRUE(desktop_shell::desktop_ui::setup(f.app, {"halvix"}).has_value());
    const auto spec = f.shell.tray->spec();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->id, "main");
    EXPECT_EQ(spec->tooltip, "Halvix");
    EXPECT_TRUE(spec->template_image);
    EXPECT_EQ(spec->png, tray::icon_png());
    EXPECT_TRUE(f.shell.window->skip_taskbar);
    EXPECT_TRUE(f.shell.window->visible);
    // 712 52 is the right-end placement for the fake tray's icon rect at scale 2.
    EXPECT_EQ(f.shell.window->position, (std::pair<std::int32_t, std::int32_t>{712, 52}));
    // The first showing is recorded as "true" so later starts can skip it.
    EXPECT_EQ(f.app.database->get_setting("trayPanelIntroduced").value(), std::optional<std::string>("true"));

    // The icon's click handler and the window's event handler are installed.
    f.shell.tray->click(handle::MouseButton::Left, handle::MouseButtonState::Up, {1400, 0, 40, 48});
    EXPECT_FALSE(f.shell.window->visible);
    f.shell.tray->click(handle::MouseButton::Right, handle::MouseButtonState::Up, {1400, 0, 40, 48});
    EXPECT_TRUE(f.shell.window->visible);
    f.shell.window->deliver(handle::WindowEvent::FocusLost);
    EXPECT_FALSE(f.shell.window->visible);

    // A second start does not show it.
    SetupFixture again;
    // The second fixture shares the first database, so the setting written above makes this setup
    // skip the panel.
    again.app.database = f.app.database;
    ASSERT_TRUE(desktop_shell::desktop_ui::setup(again.app, {"halvix"}).has_value());
    EXPECT_FALSE(again.shell.window->visible);
}

TEST(DesktopUiSetup, HiddenStartupNeitherShowsNorWrites) {
    SetupFixture f;
    ASSERT_TRUE(desktop_shell::desktop_ui::setup(f.app, {"halvix", "--hidden-startup"}).has_value());
    EXPECT_FALSE(f.shell.window->visible);
    // The setting stays unwritten, so a later normal start still counts as the first one.
    EXPECT_EQ(f.app.database->get_setting("trayPanelIntroduced").value(), std::nullopt);
    // Any other value of the setting counts as introduced.
    SetupFixture g;
    ASSERT_TRUE(g.app.database->set_setting("trayPanelIntroduced", "").has_value());
    ASSERT_TRUE(desktop_shell::desktop_ui::setup(g.app, {"halvix"}).has_value());
    EXPECT_FALSE(g.shell.window->visible);
}

TEST(DesktopUiSetup, FailuresThatEndStartUp) {
    {
        // Each block uses a fresh fixture so one failure cannot affect the next.
        SetupFixture f;
        f.shell.tray->fail("create", "no status notifier host");
        // A failed tray creation ends setup, and its text is returned unchanged.
        EXPECT_EQ(desktop_shell::desktop_ui::setup(f.app, {"halvix"}).error(), "no status notifier host");
    }
    {
        SetupFixture f;
        f.shell.window->fail("set_skip_taskbar", "refused");
        // A refused skip-taskbar call also ends setup with the shell's text.
        EXPECT_EQ(desktop_shell::desktop_ui::setup(f.app, {"halvix"}).error(), "refused");
    }
    {
        SetupFixture f;
        f.app.desktop.tray.reset();
        // With no tray service, setup fails with kNoTrayService rather than a text from the shell.
        EXPECT_EQ(desktop_shell::desktop_ui::setup(f.app, {"halvix"}).error(), desktop_shell::desktop_ui::kNoTrayService);
    }
    {
        // Without the window the handlers are skipped and setup succeeds.
        SetupFixture f;
        f.app.desktop.main_window.reset();
        EXPECT_TRUE(desktop_shell::desktop_ui::setup(f.app, {"halvix"}).has_value());
    }
}

}  // namespace
