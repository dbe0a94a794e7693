// The desktop application itself, the built executable of the application tree,
// on a private X server: what it shows at start, a second launch, clicks on its
// tray icon in a tray of the test's own, and its end on SIGTERM. Everything is
// observed from outside: windows through the X server (those whose process is
// the application or one below it), processes through /proc. Each run ends on
// SIGTERM, which must leave no process of the application behind, its sidecar
// child least of all.
//
// The application's sidecar binds the application's fixed port, so these
// tests are disabled in the discovered list and registered apart (tests/CMakeLists.txt):
// as root each in a network namespace of its own, else holding the port's
// resource lock.
#include "shell/desktop_application.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/panel_settings.hpp"
#include "shell/system_tray.hpp"
#include "shell/x_display.hpp"

namespace halvix::test_shell {
namespace {

const fs::path kScreenshots = fs::path(HALVIX_SOURCE_DIR) / "build" / "shell-screenshots";

// Start after start on one home: the panel shows by itself only at the first
// start that is not a start at log-in; every start says so in the log, and
// every run ends on SIGTERM.
TEST_F(DesktopApplication, DISABLED_PanelAtStart) {
    struct Start {
        std::vector<std::string> args;
        bool panel;
        const char* what;
    };
    const std::vector<Start> starts{
        {{"--hidden-startup"}, false, "a start at log-in shows nothing, the first one neither"},
        {{}, true, "the first other start introduces the panel"},
        {{}, false, "later starts show nothing"},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.what);
        const std::size_t starts_before = occurrences(app_log(), kStarted);
        const std::size_t listening_before = occurrences(child_log(), kSidecarListening);
        auto app = launch(start.args);
        ASSERT_TRUE(app);
        const bool seen = panel_seen_while_starting(*app, starts_before, listening_before);
        if (start.panel) {
            EXPECT_TRUE(wait_for_panel(*app)) << app->output();
        } else {
            EXPECT_FALSE(seen);
        }
        EXPECT_EQ(occurrences(app_log(), kStarted), starts_before + 1) << app_log();
        terminate(*app);
    }
}

// A tray on the display: the icon docks in it; a second launch makes the
// running application show its panel, placed under the icon; clicks on the
// icon hide and show it; SIGTERM ends it.
TEST_F(DesktopApplication, DISABLED_SecondLaunchAndTrayClicks) {
    auto tray = SystemTray::start(display->name(), kScreenWidth);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);

    // Nothing shows while it starts; its icon docks in the tray (the toolkit may
    // dock it anew with another window meanwhile) and is shown there.
    EXPECT_FALSE(panel_seen_while_starting(*app, 0, 0));
    std::optional<unsigned long> icon;
    // A window the toolkit docked before and has since given up may still be
    // listed: the icon is the one mapped.
    ASSERT_TRUE(eventually([&] {
        std::vector<unsigned long> mapped;
        for (const unsigned long docked : (*tray)->icons()) {
            if (display->is_mapped(docked)) mapped.push_back(docked);
        }
        if (mapped.size() == 1) icon = mapped.front();
        return icon.has_value();
    })) << "docked: " << (*tray)->icons().size() << "\n" << app->output();
    const WindowGeometry at = display->geometry(*icon);
    EXPECT_GT(at.width, 0);

    // A second launch hands over to the running application and ends.
    const auto second = launch_again({});
    EXPECT_EQ(second.exit_code, 0) << second.stdout_text << second.stderr_text;
    const auto panel = wait_for_panel(*app);
    ASSERT_TRUE(panel) << app->output();

    // The panel's settings as the X server has them, and its place right under the icon.
    expect_panel_settings(*display, *panel);
    const auto under_the_icon = [&] {
        const WindowGeometry g = display->geometry(*panel);
        const int centre = at.x + at.width / 2;
        return g.y >= at.y + at.height && g.y <= at.y + at.height + 16 && g.x <= centre &&
               centre <= g.x + g.width && g.x + g.width <= kScreenWidth;
    };
    EXPECT_TRUE(eventually(under_the_icon)) << display->geometry(*panel).x << "," << display->geometry(*panel).y;

    // The drawn panel and the whole screen with the tray, kept for people to look at.
    EXPECT_TRUE(eventually([&] { return display->colours(display->geometry(*panel)) > 20; }, 30s))
        << "the page was drawn";
    auto shot = display->screenshot(kScreenshots / "application-panel.png", display->geometry(*panel));
    EXPECT_TRUE(shot.has_value()) << shot.error();
    (void)display->screenshot(kScreenshots / "application-screen.png");

    // Each click on the icon toggles the panel.
    for (const bool shown : {false, true, false}) {
        display->click(at.x + at.width / 2, at.y + at.height / 2);
        EXPECT_TRUE(eventually([&] { return shown_panel(*app).has_value() == shown; }))
            << (shown ? "shown" : "hidden") << " by a click\n" << app->output();
        if (shown) {
            EXPECT_TRUE(eventually(under_the_icon));
        }
    }

    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
