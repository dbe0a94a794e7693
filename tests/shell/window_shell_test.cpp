// The GTK window shell in a real X server (a private Xvfb per test), in the
// window process that the harness program starts and drives as the
// application does, showing the real page or a probe page. What the window does is read back from the X server itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "shell/harness_process.hpp"
#include "shell/panel_settings.hpp"
#include "shell/x_display.hpp"
#include "support/eventually.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_shell {
namespace {

using common::json::Json;
using test_support::eventually;
using namespace std::chrono_literals;

const std::filesystem::path kScreenshots = std::filesystem::path(HALVIX_SOURCE_DIR) / "build" / "shell-screenshots";

class WindowShell : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = PrivateDisplay::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        display = std::move(*started);
    }

    std::unique_ptr<HarnessProcess> launch(const std::vector<std::string>& extra = {},
                                           const std::map<std::string, std::string>& env = {}) {
        auto started = HarnessProcess::start(display->name(), home.path(), home / "webview", extra, env);
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    // The harness's window "Halvix", once it exists.
    std::optional<unsigned long> window_of(const HarnessProcess& harness) {
        for (int i = 0; i < 200; ++i) {
            if (auto found = display->find_window(harness.window_pid(), "Halvix")) return found;
            std::this_thread::sleep_for(25ms);
        }
        return std::nullopt;
    }


    test_support::ScopedTempDir home{"halvix-shell-"};
    std::unique_ptr<PrivateDisplay> display;
};

Json value_of(const std::optional<Json>& result) {
    if (!result) return Json("no result");
    if (result->contains("error")) return Json("error: " + (*result)["error"].get<std::string>());
    return result->value("value", Json());
}

// The panel's whole life on the real page: hidden at start, shown and focused,
// the page's commands answered (each next one is sent only after the previous
// reply), its height taken by the window, an event pushed, focus lost, hidden,
// and SIGTERM as an exit.
TEST_F(WindowShell, PanelOnTheRealPage) {
    auto harness = launch();
    ASSERT_TRUE(harness);
    auto setup = harness->take_kind("setup");
    ASSERT_TRUE(setup) << harness->transcript();
    EXPECT_EQ((*setup)["dialog_on_main_thread"], false) << "a dialog asked for on the main thread answers at once";

    // Hidden at start: nothing of it is on the screen.
    EXPECT_EQ(value_of(harness->request("visible")), false);
    const auto unshown = display->find_window(harness->window_pid(), "Halvix");
    EXPECT_FALSE(unshown && display->is_mapped(*unshown));

    // The page talks to the application: each command below follows the answer of the one before.
    for (const char* command : {"tray_get_launch_mode", "get_profile_state", "auth_is_authenticated",
                                "auth_get_profile", "tray_get_status"}) {
        EXPECT_TRUE(harness->take_kind("invoke", command)) << command << "\n" << harness->transcript();
    }
    // Shown and focused, the page lays itself out...
    ASSERT_EQ(value_of(harness->request("show")), Json());
    ASSERT_EQ(value_of(harness->request("focus")), Json());
    const auto window = window_of(*harness);
    ASSERT_TRUE(window) << harness->transcript();
    EXPECT_TRUE(eventually([&] { return display->is_mapped(*window); }));
    EXPECT_EQ(value_of(harness->request("visible")), true);
    EXPECT_TRUE(harness->take_kind("window", "Focused", 10s)) << harness->transcript();
    // ...and reports its height as a whole number, which the window takes.
    std::optional<Json> height;
    for (;;) {
        auto next = harness->take_kind("invoke", "tray_set_panel_height", 5s);
        if (!next) break;
        height = next;
    }
    ASSERT_TRUE(height) << harness->transcript();
    const double reported = (*height)["args"]["height"].get<double>();
    EXPECT_EQ(reported, std::floor(reported));
    EXPECT_GT(reported, 120);
    const auto size = value_of(harness->request("outer_size"));
    EXPECT_EQ(size["width"], 360);
    EXPECT_EQ(size["height"], std::clamp(reported, 120.0, 720.0)) << harness->transcript();

    EXPECT_TRUE(eventually([&] { return display->geometry(*window).height == static_cast<int>(reported); }))
        << display->geometry(*window).height << " reported " << reported << "\n" << harness->transcript();

    expect_panel_settings(*display, *window);

    // An event pushed to the page: it fetches the status again.
    const std::size_t before = harness->count("invoke", "tray_get_status");
    harness->request("emit", Json{{"name", "tray-state-changed"}, {"payload", nullptr}});
    EXPECT_TRUE(eventually([&] { return harness->count("invoke", "tray_get_status") > before; }));

    // The drawn panel, kept for people to look at.
    const WindowGeometry area = display->geometry(*window);
    EXPECT_TRUE(eventually([&] { return display->colours(area) > 20; }, 20s)) << "the page was drawn";
    std::this_thread::sleep_for(300ms);
    auto shot = display->screenshot(kScreenshots / "panel.png", area);
    EXPECT_TRUE(shot.has_value()) << shot.error();
    (void)display->screenshot(kScreenshots / "screen.png");

    // Another window takes the focus: the window says so.
    display->take_focus();
    EXPECT_TRUE(harness->take_kind("window", "FocusLost", 10s)) << harness->transcript();

    ASSERT_EQ(value_of(harness->request("hide")), Json());
    EXPECT_TRUE(eventually([&] { return !display->is_mapped(*window); }));
    EXPECT_EQ(value_of(harness->request("visible")), false);

    ASSERT_TRUE(harness->signal(SIGTERM));
    EXPECT_TRUE(harness->take_kind("lifecycle", "Exit", 10s)) << harness->transcript();
    EXPECT_EQ(harness->wait(), 0);
    EXPECT_EQ(harness->count("lifecycle", "Exit"), 1u);
}

// Requests in physical pixels and the monitors they are about.
TEST_F(WindowShell, GeometryInPhysicalPixels) {
    auto harness = launch();
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup"));

    EXPECT_EQ(value_of(harness->request("scale")), 1.0);
    const Json primary = value_of(harness->request("primary_monitor"));
    EXPECT_EQ(primary, (Json{{"x", 0}, {"y", 0}, {"width", 1440}, {"height", 900}, {"scale", 1.0}}));
    EXPECT_EQ(value_of(harness->request("monitor_from_point", Json{{"x", 1439}, {"y", 899}})), primary);
    EXPECT_EQ(value_of(harness->request("monitor_from_point", Json{{"x", 1440}, {"y", 10}})), Json());
    EXPECT_EQ(value_of(harness->request("monitor_from_point", Json{{"x", -1}, {"y", 10}})), Json());

    // Before the page's first report the window has its configured size.
    harness->request("size", Json{{"width", 360}, {"height", 400.5}});
    EXPECT_EQ(value_of(harness->request("outer_size")), (Json{{"width", 360}, {"height", 401}}));
    EXPECT_EQ(value_of(harness->request("size", Json{{"width", 0}, {"height", 10}})),
              Json("error: the window's size must be positive"));

    harness->request("position", Json{{"x", 712}, {"y", 52}});
    harness->request("show");
    const auto window = window_of(*harness);
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] {
        const WindowGeometry g = display->geometry(*window);
        return g.x == 712 && g.y == 52;
    })) << display->geometry(*window).x << "," << display->geometry(*window).y;
    EXPECT_TRUE(eventually([&] { return display->geometry(*window).height == 401; }))
        << display->geometry(*window).height;
    harness->request("size", Json{{"width", 360}, {"height", 530}});
    EXPECT_TRUE(eventually([&] { return display->geometry(*window).height == 530; }))
        << display->geometry(*window).height;
    harness->request("size", Json{{"width", 360}, {"height", 200}});
    EXPECT_TRUE(eventually([&] { return display->geometry(*window).height == 200; }))
        << display->geometry(*window).height;
    harness->request("position", Json{{"x", 100}, {"y", 300}});
    EXPECT_TRUE(eventually([&] {
        const WindowGeometry g = display->geometry(*window);
        return g.x == 100 && g.y == 300;
    }));
}

// The page loads under the content security policy from the application's own
// origin, and what it may reach through the bridge.
TEST_F(WindowShell, ProbePageUnderThePolicy) {
    auto harness = launch({"--probe"});
    ASSERT_TRUE(harness);
    auto probe = harness->take_kind("invoke", "probe");
    ASSERT_TRUE(probe) << harness->transcript();
    const Json& report = (*probe)["args"];
    EXPECT_EQ(report["origin"], "halvix://localhost");
    EXPECT_EQ(report["inlineRan"], false) << "inline scripts do not run";
    EXPECT_EQ(report["evalRan"], false) << "eval does not run";
    EXPECT_EQ(report["fetchRan"], false) << "the page connects to its own origin only";
    EXPECT_EQ(report["stored"], nullptr) << "a fresh data folder has nothing stored";
    const Json& violations = report["violations"];
    for (const char* directive : {"connect-src", "img-src", "script-src", "script-src-elem"}) {
        EXPECT_NE(std::find(violations.begin(), violations.end(), directive), violations.end()) << directive << report;
    }

    // The bridge's answers, exactly as the page reads them.
    EXPECT_EQ(report["version"], (Json{{"value", "0.4.21"}}));
    EXPECT_EQ(report["processExit"], (Json{{"ok", false}, {"error", "process.exit not allowed"}}));
    EXPECT_EQ(report["dialog"], (Json{{"ok", false}, {"error", "dialog.message not allowed"}}));
    // The updater's calls reach the application's handler: without a signing
    // key it refuses each one.
    EXPECT_EQ(report["updaterCheck"], (Json{{"error", "the updater is not available: this build has no signing key"}}));
    EXPECT_EQ(report["unknown"], (Json{{"error", "command no_such_command not found"}}));
    EXPECT_EQ(report["badMessage"], (Json{{"value", {{"ok", false}, {"error", "the message has no known kind"}}}}));
    EXPECT_EQ(report["echo"], (Json{{"value", {{"text", "こんにちは\u2028</script>"}}}}));
    EXPECT_EQ(report["failing"], (Json{{"error", "組織の設定で、Halvix を終了できません"}}));
    EXPECT_EQ(report["later"], (Json{{"value", "from a task"}}));

    // An event reaches the page's listeners with its payload intact.
    const Json payload = {{"text", "「終了」\u2028'\"</script>"}, {"n", 1.5}, {"list", {1, nullptr, true}}};
    harness->request("emit", Json{{"name", "probe-echo"}, {"payload", payload}});
    auto seen = harness->take_kind("invoke", "event_seen");
    ASSERT_TRUE(seen) << harness->transcript();
    EXPECT_EQ((*seen)["args"]["payload"], payload);

    // The page never leaves the application's origin, nor opens windows.
    for (const char* how : {"location", "window.open"}) {
        harness->request("emit", Json{{"name", "probe-navigate"},
                                      {"payload", {{"url", "https://example.invalid/"}, {"how", how}}}});
        auto stayed = harness->take_kind("invoke", "still_here");
        ASSERT_TRUE(stayed) << how << "\n" << harness->transcript();
        EXPECT_EQ((*stayed)["args"]["href"], "halvix://localhost/index.html") << how;
    }

    // ProcessControl::exit ends the loop with its code, after the Exit event.
    harness->request("exit", Json{{"code", 7}});
    EXPECT_TRUE(harness->take_kind("lifecycle", "Exit"));
    auto exited = harness->take_kind("exited");
    ASSERT_TRUE(exited);
    EXPECT_EQ((*exited)["code"], 7);
    EXPECT_EQ(harness->wait(), 7);

    // The page's local storage is kept for the next run.
    auto again = launch({"--probe"});
    ASSERT_TRUE(again);
    auto second = again->take_kind("invoke", "probe");
    ASSERT_TRUE(second) << again->transcript();
    EXPECT_EQ((*second)["args"]["stored"], "kept");
}

// Dialogs run on the main thread while the asking thread waits for the answer.
TEST_F(WindowShell, MessageDialogsAnswerTheWaitingThread) {
    auto harness = launch();
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup"));
    struct Case {
        const char* key;
        bool confirmed;
    };
    for (const Case& c : {Case{"Return", true}, Case{"Escape", false}}) {
        harness->request("dialog", Json{{"title", "確認"},
                                        {"message", "GitHub Copilot の設定を入れますか"},
                                        {"confirm", "入れる"},
                                        {"cancel", "やめる"}});
        std::optional<unsigned long> dialog;
        ASSERT_TRUE(eventually([&] {
            dialog = display->find_window(harness->window_pid(), "確認");
            return dialog && display->is_mapped(*dialog);
        })) << c.key << " window " << (dialog ? *dialog : 0) << " mapped " << (dialog && display->is_mapped(*dialog))
            << " focus " << display->focused() << "\n"
            << harness->transcript();
        // No window manager here to give the new window the focus.
        display->focus(*dialog);
        std::this_thread::sleep_for(200ms);
        display->press_key(c.key);
        auto answer = harness->take_kind("dialog");
        ASSERT_TRUE(answer) << c.key << "\n" << harness->transcript();
        EXPECT_EQ((*answer)["confirmed"], c.confirmed) << c.key;
    }

    // A dialog still open when the application exits answers as cancelled.
    harness->request("dialog", Json{{"title", "Halvix"}, {"message", "m"}, {"confirm", "OK"}, {"cancel", "Cancel"}});
    std::this_thread::sleep_for(300ms);
    harness->request("exit", Json{{"code", 0}});
    auto answer = harness->take_kind("dialog");
    ASSERT_TRUE(answer) << harness->transcript();
    EXPECT_EQ((*answer)["confirmed"], false);
    EXPECT_EQ(harness->wait(), 0);
}

// A close request goes to the window's handler, which keeps the window.
TEST_F(WindowShell, CloseRequestIsTheHandlers) {
    auto harness = launch();
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup"));
    harness->request("show");
    const auto window = window_of(*harness);
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return display->is_mapped(*window); }));
    display->ask_to_close(*window);
    EXPECT_TRUE(harness->take_kind("window", "CloseRequested", 10s)) << harness->transcript();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(display->is_mapped(*window)) << "the handler prevented the close";
    EXPECT_EQ(value_of(harness->request("visible")), true);

    ASSERT_TRUE(harness->signal(SIGINT));
    EXPECT_TRUE(harness->take_kind("lifecycle", "Exit", 10s));
    EXPECT_EQ(harness->wait(), 0);
}

// Without a status notifier host the icon goes to the X11 system tray; with
// no tray on the screen it is made all the same, its place unknown.
TEST_F(WindowShell, TrayIconWithoutAnyTray) {
    auto harness = launch({"--tray"});
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup")) << harness->transcript();
    EXPECT_EQ(value_of(harness->request("tray_rect", Json{{"id", "main"}})), Json());
    EXPECT_EQ(value_of(harness->request("tray_rect", Json{{"id", "other"}})),
              Json("error: there is no tray icon with the id other"));
    ASSERT_TRUE(harness->signal(SIGTERM));
    EXPECT_EQ(harness->wait(), 0) << harness->transcript();
}

// The status notifier item (Ayatana AppIndicator, loaded on first use): made
// with its image written where the host reads it; it never tells its place.
TEST_F(WindowShell, TrayIconAsStatusNotifierItem) {
    auto harness = launch({"--tray"}, {{"HALVIX_TRAY", "appindicator"}});
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup")) << harness->transcript();
    EXPECT_TRUE(std::filesystem::exists(home / "webview" / "tray" / "halvix-tray-main.png"));
    EXPECT_EQ(value_of(harness->request("tray_rect", Json{{"id", "main"}})), Json());
    ASSERT_TRUE(harness->signal(SIGTERM));
    EXPECT_EQ(harness->wait(), 0) << harness->transcript();
}

// A restart ends the loop (the Exit event first) and starts the executable
// again, with the same arguments, in place of the process.
TEST_F(WindowShell, RestartStartsTheExecutableAgain) {
    auto harness = launch();
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup"));
    harness->request("restart");
    EXPECT_TRUE(harness->take_kind("lifecycle", "Exit"));
    EXPECT_TRUE(harness->take_kind("setup")) << "the same process started over\n" << harness->transcript();
    EXPECT_EQ(harness->count("exited"), 0u) << "run() did not return";
    ASSERT_TRUE(harness->signal(SIGTERM));
    EXPECT_EQ(harness->wait(), 0) << harness->transcript();
}

// A setup that fails ends the application with the fixed text and code 101.
TEST_F(WindowShell, FailedSetupEndsTheApplication) {
    auto harness = launch({"--fail-setup"});
    ASSERT_TRUE(harness);
    EXPECT_EQ(harness->wait(), 101) << harness->transcript();
    EXPECT_NE(harness->stderr_text().find("Failed to setup app: the harness was told to fail\n"), std::string::npos)
        << harness->stderr_text();
    EXPECT_EQ(harness->count("lifecycle", "Exit"), 1u);
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The window process lives as long as the application: killed with it, and
// the application ending (with a log line) when the window process goes by
// itself or on its own SIGTERM.
TEST_F(WindowShell, WindowProcessAndApplicationEndTogether) {
    struct Case {
        const char* name;
        bool kill_application;  // else the window process gets the signal
        int signal;
        int code;  // the application's exit code (when it is not the one killed)
        bool logged;
    };
    for (const Case& c : {Case{"the application killed", true, SIGKILL, 0, false},
                          Case{"the window process killed", false, SIGKILL, 1, true},
                          Case{"the window process terminated", false, SIGTERM, 0, false}}) {
        auto harness = launch();
        ASSERT_TRUE(harness);
        ASSERT_TRUE(harness->take_kind("setup")) << c.name << "\n" << harness->transcript();
        const pid_t window = harness->window_pid();
        ASSERT_GT(window, 0) << c.name;
        ASSERT_FALSE(process_ended(window)) << c.name;
        if (c.kill_application) {
            ASSERT_TRUE(harness->signal(c.signal));
            (void)harness->wait();
        } else {
            ASSERT_EQ(::kill(window, c.signal), 0) << c.name;
            EXPECT_EQ(harness->wait(), c.code) << c.name << "\n" << harness->transcript() << harness->stderr_text();
            EXPECT_EQ(harness->count("lifecycle", "Exit"), 1u) << c.name;
            EXPECT_EQ(harness->stderr_text().find("the window process ended unexpectedly") != std::string::npos, c.logged)
                << c.name << "\n" << harness->stderr_text();
        }
        EXPECT_TRUE(eventually([&] { return process_ended(window); })) << c.name << ": no window process is left";
    }
}

// A signal during an exit that began for another reason leaves that exit
// alone: its code stays (a lost window's 1, a failed set-up's 101) and its
// work is not cut short; a second signal ends the process at once, with that
// code still. The exit's work here takes 3 s on the main thread.
TEST_F(WindowShell, ASignalDuringAnExitKeepsItsCode) {
    struct Case {
        const char* name;
        bool fail_setup;  // else the window process is killed
        int signals;
        int code;
        bool work_done;
    };
    for (const Case& c : {Case{"window lost, one SIGTERM", false, 1, 1, true},
                          Case{"failed set-up, one SIGTERM", true, 1, 101, true},
                          Case{"window lost, two SIGTERMs", false, 2, 1, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--exit-deadline", "20000", "--slow-exit", "3000"};
        if (c.fail_setup) args.emplace_back("--fail-setup");
        auto harness = launch(args);
        ASSERT_TRUE(harness);
        if (!c.fail_setup) {
            ASSERT_TRUE(harness->take_kind("setup")) << harness->transcript();
            ASSERT_EQ(::kill(harness->window_pid(), SIGKILL), 0);
        }
        ASSERT_TRUE(harness->take_kind("lifecycle", "Exit")) << harness->transcript();
        const auto asked = std::chrono::steady_clock::now();
        for (int i = 0; i < c.signals; ++i) {
            if (i > 0) std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(harness->signal(SIGTERM));
        }
        EXPECT_EQ(harness->wait(), c.code) << harness->transcript() << harness->stderr_text();
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(harness->count("exit_work_done"), c.work_done ? 1u : 0u) << harness->transcript();
        if (!c.work_done) {
            EXPECT_LT(took, 2500ms) << "the second signal ends it at once";
        }
    }
}

// A SIGTERM that comes while a restart is under way ends the application: in
// the exit's work, or in the last phase, after the loop has ended (the work
// that ends then takes 3 s here); the executable is not started again.
TEST_F(WindowShell, ASignalDuringARestartEndsTheApplication) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool stop_window;          // the window process stops reading: the wait for its end lasts
        const char* signal_after;  // the line after which SIGTERM comes
    };
    for (const Case& c : {Case{"during the exit's work", {"--slow-exit", "3000"}, false, "lifecycle"},
                          Case{"while the window process ends", {}, true, "lifecycle"},
                          Case{"while the work ends after the loop", {"--slow-wind-down", "3000"}, false, "winding_down"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--exit-deadline", "20000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto harness = launch(args);
        ASSERT_TRUE(harness);
        ASSERT_TRUE(harness->take_kind("setup")) << harness->transcript();
        if (c.stop_window) {
            ASSERT_EQ(::kill(harness->window_pid(), SIGSTOP), 0);
        }
        harness->request("restart");
        ASSERT_TRUE(harness->take_kind(c.signal_after)) << harness->transcript();
        // The loop has ended by now: the shell waits for the window process.
        if (c.stop_window) std::this_thread::sleep_for(1s);
        ASSERT_TRUE(harness->signal(SIGTERM));
        EXPECT_EQ(harness->wait(), 0) << harness->transcript() << harness->stderr_text();
        EXPECT_EQ(harness->count("setup"), 1u) << "not started again\n" << harness->transcript();
    }
}

// A restart cut short at its deadline kills the window process and starts
// the executable in place of the process: the new image reaps what the old
// one left (the killed window process), and nothing else.
TEST_F(WindowShell, ARestartAtTheDeadlineLeavesNoZombie) {
    auto harness = launch({"--exit-deadline", "1000", "--slow-exit", "600000"});
    ASSERT_TRUE(harness);
    ASSERT_TRUE(harness->take_kind("setup")) << harness->transcript();
    ASSERT_TRUE(harness->take_kind("inherited"));
    const pid_t old_window = harness->window_pid();
    harness->request("restart");
    ASSERT_TRUE(harness->take_kind("setup")) << "the same process started over\n" << harness->transcript();
    const auto inherited = harness->take_kind("inherited");
    ASSERT_TRUE(inherited) << harness->transcript();
    EXPECT_EQ((*inherited)["pids"], Json::array({old_window})) << harness->transcript();
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(old_window)); }, 10s))
        << "the killed window process was reaped, not left a zombie of the new image";
    // The new window process is the new image's own, and stays its child.
    const pid_t new_window = harness->window_pid();
    EXPECT_NE(new_window, old_window);
    EXPECT_FALSE(process_ended(new_window));
    ASSERT_TRUE(harness->signal(SIGTERM));
    EXPECT_EQ(harness->wait(), 0) << harness->transcript();
}

}  // namespace
}  // namespace halvix::test_shell
