// Start-up and lifecycle of the desktop application on the recording fake of
// the window shell, with the real database, log, autostart entry and
// single-instance socket in a temporary home.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/desktop_runtime/autostart_smoke.hpp"
#include "lib/startup.hpp"
#include "common/json.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_window_shell.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

using namespace halvix::application;
namespace startup = halvix::lib::startup;
using halvix::common::json::Json;
using halvix::test_support::FakeWindowShell;
using halvix::test_support::ScopedEnv;
using halvix::test_support::ScopedTempDir;
namespace fs = std::filesystem;
namespace sqlite = halvix::infrastructure::sqlite;
using Strings = std::vector<std::string>;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, because the
// failed stream yields an empty iterator range.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using halvix::test_support::eventually;

// What the hooks were called with, in call order.
struct Calls {
    // Hook jobs call add from threads other than the test thread while the test polls has and get,
    // so every access to list takes this mutex.
    std::mutex mutex;
    Strings list;
    void add(std::string call) {
        const std::lock_guard lock(mutex);
        list.push_back(std::move(call));
    }
    // Returns a copy taken under the lock, so callers can iterate it without holding the mutex
    // while jobs keep adding.
    Strings get() {
        const std::lock_guard lock(mutex);
        return list;
    }
    // Linear scan of a snapshot. A job that records after the snapshot is taken is missed, which
    // is why waits go through eventually.
    bool has(const std::string& call) {
        const auto all = get();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
};

// Members initialise in declaration order, so tmp exists before every path and ScopedEnv below is
// built from it. The environment points home, data, config, state, runtime and the database into
// tmp, so the real database, log, launcher entry, autostart entry and instance socket all land in
// the temporary folder.
class Startup : public ::testing::Test {
public:
    ScopedTempDir tmp;
    // Set explicitly through HALVIX_DESKTOP_NEXT_DB below, so tests can seed or inspect the
    // database before and after a run.
    fs::path db_file = tmp / "data" / "Halvix" / "desktop-v2.sqlite3";
    ScopedEnv home{"HOME", (tmp / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (tmp / "data").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (tmp / "config").string()};
    ScopedEnv state{"XDG_STATE_HOME", (tmp / "state").string()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (tmp / "run").string()};
    ScopedEnv db{"HALVIX_DESKTOP_NEXT_DB", db_file.string()};
    halvix::platform::paths::ScopedSystemRoot root{tmp / "root"};
    // Lies under XDG_STATE_HOME; log_lines reads it.
    fs::path app_log = tmp / "state" / "cloud.halvix.desktop.v2" / "app.log";
    // Lies under XDG_CONFIG_HOME; the autostart smoke must leave it absent.
    fs::path autostart = tmp / "config" / "autostart" / "cloud.halvix.desktop.v2.desktop";

    // Held by shared_ptr so a test can swap in a fresh fake between runs; start reads whichever
    // shell is current when it is called.
    std::shared_ptr<FakeWindowShell> shell = std::make_shared<FakeWindowShell>();
    // Shared so the hook lambdas can keep their own reference to the recorder.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    // Filled by write_out and write_err in start, instead of the process's standard streams.
    std::string out;
    std::string err;

    // One monitor at scale 2.0, a 720x480 window and a tray icon at the right of the top edge. The
    // panel position and the sizes checked later follow from these values.
    void SetUp() override {
        shell->parts.window->monitors = {{0, 0, 1440, 900, 2.0}};
        shell->parts.window->size = {720, 480};
        shell->parts.tray->icon_rect = handle::PhysicalRect{1400, 0, 40, 48};
    }

    // Each hook only records its name and returns at once, ignoring the stop token, so no real
    // background work runs. job builds one recorder per name so every scheduler is told apart.
    startup::BackgroundHooks recording_hooks() {
        startup::BackgroundHooks hooks;
        auto job = [calls = calls](std::string name) {
            return [calls, name](const handle::AppHandle&, std::stop_token) { calls->add(name); };
        };
        hooks.start_mcp_http_sidecar_in_background = job("mcp-http");
        hooks.sync_pii_policies_at_startup = job("pii-at-start");
        hooks.start_pii_policy_sync_scheduler = job("pii-scheduler");
        hooks.start_auth_refresh_scheduler = job("auth-scheduler");
        hooks.start_audit_sync_scheduler = job("audit-scheduler");
        hooks.start_device_sync_scheduler = job("device-scheduler");
        hooks.recover_after_resume = job("recover");
        hooks.stop_mcp_http_sidecar = [calls = calls] { calls->add("stop-mcp-http"); };
        // Records the server id so a test can check the order in which warm-ups were started.
        hooks.start_warm = [calls = calls](const handle::AppHandle&, std::int64_t id) {
            calls->add("warm " + std::to_string(id));
        };
        return hooks;
    }

    // Builds the Linux environment on the current fake shell with the recording hooks. It clears
    // make_updater and captures both output streams into out and err, then returns the exit code
    // of run.
    int start(Strings args) {
        auto env = startup::linux_environment(std::move(args), shell->factory(), recording_hooks());
        env.make_updater = nullptr;
        env.write_out = [this](std::string_view text) { out += text; };
        env.write_err = [this](std::string_view text) { err += text; };
        return startup::run(std::move(env));
    }

    // Parses each line of the log as one JSON object. A missing log gives an empty vector.
    std::vector<Json> log_lines() {
        std::vector<Json> lines;
        std::ifstream in(app_log);
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }
};

// Seeds servers 9, 5 and 7, where only 7 has dynamic search disabled. It then checks the
// background jobs, the warm-up order, the tray, the first-start panel, the start log line and the
// URL-scheme registration.
TEST_F(Startup, NormalStartBringsUpTheTrayAndStartsTheBackgroundWork) {
    {
        // The database is opened and closed in its own block, so it is released before start opens
        // the same file.
        auto opened = sqlite::DesktopDatabase::open_path(db_file);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto inserted = opened->with_connection([](sqlite::Connection& c) {
            return c.execute_batch(
                "INSERT INTO mcp_server(id,name,slug,dynamic_search_enabled,created_at,updated_at) VALUES"
                "(9,'nine','nine',1,'t','t'),(5,'five','five',1,'t','t'),(7,'seven','seven',0,'t','t')");
        });
        ASSERT_TRUE(inserted.has_value()) << inserted.error();
    }
    // The fake's event loop. The run goes on to shut down once this returns, so it waits until
    // every start job has recorded before letting the run end.
    shell->loop = [this](FakeWindowShell&) {
        EXPECT_TRUE(eventually([&] {
            for (const char* job : {"mcp-http", "pii-at-start", "pii-scheduler", "auth-scheduler", "audit-scheduler",
                                    "device-scheduler"}) {
                if (!calls->has(job)) return false;
            }
            return true;
        }));
    };

    EXPECT_EQ(start({"halvix"}), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");

    // Snapshot taken after run returned, so no job is still adding.
    const Strings all = calls->get();
    for (const char* job : {"mcp-http", "pii-at-start", "pii-scheduler", "auth-scheduler", "audit-scheduler",
                            "device-scheduler", "stop-mcp-http"}) {
        EXPECT_TRUE(calls->has(job)) << job;
    }
    // Warm-ups in the order of the database (ascending id; the seeded server is 1).
    Strings warms;
    // rfind with position 0 is a starts-with test for the "warm " prefix.
    std::copy_if(all.begin(), all.end(), std::back_inserter(warms), [](const std::string& c) {
        return c.rfind("warm ", 0) == 0;
    });
    // Trace: rows 9, 5 and 7 plus the seeded server 1. Server 7 has dynamic search off and gets no
    // warm-up. The rest, sorted by ascending id, give 1, 5, 9.
    EXPECT_EQ(warms, (Strings{"warm 1", "warm 5", "warm 9"}));
    // The sidecar stop comes after every start job and warm-up.
    EXPECT_EQ(all.back(), "stop-mcp-http");

    // The tray icon, the first-start panel against it, the start log line.
    ASSERT_TRUE(shell->parts.tray->spec().has_value());
    EXPECT_TRUE(shell->window_created());
    EXPECT_TRUE(shell->parts.window->visible);
    // The expected panel position follows from the monitor, window size and tray rectangle set in
    // SetUp.
    EXPECT_EQ(shell->parts.window->position, (std::pair<std::int32_t, std::int32_t>{712, 52}));
    const auto lines = log_lines();
    const auto started = std::find_if(lines.begin(), lines.end(),
                                      [](const Json& l) { return l.value("message", "") == "Halvix started"; });
    ASSERT_NE(started, lines.end());
    EXPECT_EQ((*started)["level"], "info");
    // The start line carries the version in its context.
    EXPECT_EQ((*started)["context"], (Json{{"version", "0.4.21"}}));

    // The application entry claims the URL scheme.
    const std::string launcher = read_file(tmp / "data" / "applications" / "cloud.halvix.desktop.v2.desktop");
    // The launcher entry declares the scheme, and mimeapps.list maps the scheme to that entry.
    EXPECT_NE(launcher.find("MimeType=x-scheme-handler/halvix-v2;\n"), std::string::npos);
    EXPECT_NE(read_file(tmp / "config" / "mimeapps.list")
                  .find("x-scheme-handler/halvix-v2=cloud.halvix.desktop.v2.desktop\n"),
              std::string::npos);

    // The second start does not show the panel again; nor does a start at log-in.
    auto second = std::make_shared<FakeWindowShell>();
    // start takes the factory from the current shell, so the second run uses this fresh fake. The
    // database and state left in tmp make it a repeat start.
    shell = second;
    EXPECT_EQ(start({"halvix"}), 0);
    EXPECT_FALSE(second->parts.window->visible);
}

// With the log-in flag the tray still comes up, but the panel stays hidden.
TEST_F(Startup, HiddenStartupDoesNotShowTheFirstStartPanel) {
    EXPECT_EQ(start({"halvix", "--hidden-startup"}), 0);
    EXPECT_FALSE(shell->parts.window->visible);
    EXPECT_TRUE(shell->parts.tray->spec().has_value());
}

// The smoke toggles the autostart entry and restores it, then prints one JSON line and requests
// exit 0. The entry did not exist at the start, so it must be absent again afterwards. No
// background job starts and no start line is logged.
TEST_F(Startup, AutostartSmokePrintsOneLineAndStartsNothingElse) {
    EXPECT_EQ(start({"halvix", "--autostart-smoke"}), 0);
    EXPECT_EQ(out, "{\"initialEnabled\":false,\"restored\":true,\"restoredEnabled\":false,\"toggledEnabled\":true}\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(shell->exit_requested(), 0);
    // Only the exit's stop (there is no child to stop); no start line.
    EXPECT_EQ(calls->get(), Strings{"stop-mcp-http"});
    for (const auto& line : log_lines()) EXPECT_NE(line.value("message", ""), "Halvix started");
    EXPECT_FALSE(fs::exists(autostart));
}

TEST_F(Startup, AutostartSmokeFailureEndsStartUp) {
    // A folder where the entry should be: it can be neither removed nor replaced.
    fs::create_directories(autostart / "x");
    EXPECT_EQ(start({"halvix", "--autostart-smoke"}), 101);
    ASSERT_TRUE(shell->setup_failure().has_value());
    EXPECT_EQ(shell->setup_failure()->rfind("Failed to setup app: ", 0), 0u);
    EXPECT_EQ(out, "");
}

// The loop drives lifecycle events directly. Shutdown work must happen only after the loop
// returns, never on Other.
TEST_F(Startup, LifecycleEvents) {
    shell->loop = [this](FakeWindowShell& s) {
        s.lifecycle(handle::LifecycleEvent::Resumed);
        // The recover hook runs asynchronously after Resumed, hence the wait.
        EXPECT_TRUE(eventually([&] { return calls->has("recover"); }));

        // Re-open while the panel is visible: nothing; while hidden: shown.
        auto& window = *s.parts.window;
        window.visible = true;
        window.clear_requests();
        s.lifecycle(handle::LifecycleEvent::Reopen);
        // When visible, reopen only queries visibility and changes nothing.
        EXPECT_EQ(window.requests(), Strings{"is_visible"});
        window.visible = false;
        window.clear_requests();
        s.lifecycle(handle::LifecycleEvent::Reopen);
        EXPECT_TRUE(window.visible);
        // When hidden, reopen shows the panel and ends by focusing it.
        EXPECT_EQ(window.requests().back(), "set_focus");
        s.lifecycle(handle::LifecycleEvent::Other);
        EXPECT_FALSE(calls->has("stop-mcp-http"));
    };
    EXPECT_EQ(start({"halvix", "--hidden-startup"}), 0);
    EXPECT_TRUE(calls->has("stop-mcp-http"));
}

TEST_F(Startup, PageCommandsAndQuit) {
    // invoke returns an empty outer result for a command that is not served. Otherwise the inner
    // value is the command's result.
    shell->loop = [](FakeWindowShell& s) {
        auto mode = s.invoke("tray_get_launch_mode");
        ASSERT_TRUE(mode.has_value());
        EXPECT_EQ(mode->value().dump(), R"({"mode":"tray"})");
        EXPECT_FALSE(s.invoke("no_such_command").has_value());
        auto height = s.invoke("tray_set_panel_height", Json{{"height", 50}});
        ASSERT_TRUE(height.has_value() && height->has_value());
        // A requested height of 50 produces a size request beginning with 360 120, so the height
        // is adjusted rather than taken as given.
        EXPECT_EQ(s.parts.window->requests().back().rfind("set_size 360 120", 0), 0u);
        // tray_quit requests exit with status 0, which is checked after run returns.
        auto quit = s.invoke("tray_quit");
        ASSERT_TRUE(quit.has_value() && quit->has_value());
    };
    EXPECT_EQ(start({"halvix", "--hidden-startup"}), 0);
    EXPECT_EQ(shell->exit_requested(), 0);
}

// With the personal profile, only the panel starts. No tray, hooks, log, migration or backup run,
// and the database file stays byte for byte the same.
TEST_F(Startup, PersonalProfileLeavesTheDatabaseUntouched) {
    {
        auto opened = sqlite::DesktopDatabase::open_path(db_file);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(opened->set_setting("activeProfile", "personal").has_value());
    }
    // Snapshot of the file bytes. The non-empty check keeps the later equality from passing on two
    // missing files.
    const std::string before = read_file(db_file);
    ASSERT_FALSE(before.empty());

    shell->loop = [](FakeWindowShell& s) {
        auto mode = s.invoke("tray_get_launch_mode");
        ASSERT_TRUE(mode.has_value() && mode->has_value());
        EXPECT_EQ(mode->value().dump(),
                  R"({"mode":"personalUnsupported","downloadUrl":"https://halvix.example/download/personal"})");
        // In the personal mode these commands are not served and give an empty outer result.
        for (const char* rejected : {"get_metadata", "auth_login", "tray_get_status", "tray_open_manager"}) {
            EXPECT_FALSE(s.invoke(rejected).has_value()) << rejected;
        }
        // An oversized height is still accepted. The size request it produces is checked after the
        // run.
        auto height = s.invoke("tray_set_panel_height", Json{{"height", 10000}});
        ASSERT_TRUE(height.has_value() && height->has_value());
        auto quit = s.invoke("tray_quit");
        ASSERT_TRUE(quit.has_value() && quit->has_value());
    };
    EXPECT_EQ(start({"halvix"}), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(shell->exit_requested(), 0);
    const Strings window = shell->parts.window->requests();
    ASSERT_GE(window.size(), 4u);
    // The personal panel is centred, shown and focused, in that order, before any other request.
    EXPECT_EQ((Strings{window.begin(), window.begin() + 3}), (Strings{"center", "show", "set_focus"}));
    // The height of 10000 ends up as 720 in the last size request.
    EXPECT_EQ(window.back(), "set_size 360 720");
    EXPECT_FALSE(shell->parts.tray->spec().has_value());
    EXPECT_TRUE(calls->get().empty());
    EXPECT_FALSE(fs::exists(app_log));

    EXPECT_EQ(read_file(db_file), before);
    EXPECT_FALSE(fs::exists(db_file.parent_path() / "backups"));
    // (The read-only peek may leave the empty -wal and -shm companions of a WAL database.)
    for (const auto& file : fs::directory_iterator(db_file.parent_path())) {
        // The name-prefix check admits the database itself and its -wal and -shm companions, and
        // rejects any other file left in the folder.
        EXPECT_EQ(file.path().filename().string().rfind("desktop-v2.sqlite3", 0), 0u) << file.path();
    }
}

TEST_F(Startup, PersonalSetupFailureEndsStartUp) {
    {
        auto opened = sqlite::DesktopDatabase::open_path(db_file);
        ASSERT_TRUE(opened->set_setting("activeProfile", "personal").has_value());
    }
    // Making show fail in the personal path turns it into a setup failure with status 101.
    shell->parts.window->fail("show", "cannot show");
    EXPECT_EQ(start({"halvix"}), 101);
    EXPECT_EQ(shell->setup_failure(), "Failed to setup app: cannot show");
}

// Any profile other than personal takes the normal path with a tray.
TEST_F(Startup, OtherProfilesStartTheNormalApplication) {
    {
        auto opened = sqlite::DesktopDatabase::open_path(db_file);
        ASSERT_TRUE(opened->set_setting("activeProfile", "organization").has_value());
    }
    EXPECT_EQ(start({"halvix", "--hidden-startup"}), 0);
    EXPECT_TRUE(shell->parts.tray->spec().has_value());
}

// Each case breaks one step of start-up. It expects status 101 and exactly one line on err that
// starts with the given prefix.
TEST_F(Startup, FatalTexts) {
    struct Case {
        const char* what;
        std::function<void(Startup&)> arrange;
        std::string prefix;
    };
    const std::vector<Case> cases{
        {"database is a folder", [](Startup& t) { fs::create_directories(t.db_file); },
         "failed to open Desktop v2 database: "},
        {"database of a newer schema",
         [](Startup& t) {
             // Uses the sqlite3 command-line tool to write a user_version above the one the
             // application supports. The expected text names both versions.
             fs::create_directories(t.db_file.parent_path());
             halvix::platform::process::SpawnOptions o;
             o.executable = "/usr/bin/sqlite3";
             o.args = {t.db_file.string(), "PRAGMA user_version=99; CREATE TABLE x(y);"};
             ASSERT_TRUE(halvix::platform::process::run(o, std::chrono::seconds(30)).has_value());
         },
         "failed to open Desktop v2 database: Desktop v2 DBのスキーマv99はこのアプリのv11より新しいため開けません\n"},
        {"log folder under a file",
         [](Startup& t) {
             // XDG_STATE_HOME now points at a regular file, so the log folder beneath it cannot be
             // created.
             std::ofstream(t.tmp / "state-file") << "x";
             ::setenv("XDG_STATE_HOME", (t.tmp / "state-file").c_str(), 1);
         },
         "failed to initialize logs: "},
        {"no window shell", [](Startup& t) { t.shell->window_failure = "no display"; },
         "failed to build Halvix: no display\n"},
    };
    for (const auto& c : cases) {
        // Wraps each iteration so the setenv of the log case does not carry into later cases.
        ScopedEnv keep_state("XDG_STATE_HOME", (tmp / "state").string());
        // Every case starts without a database folder, and with a fresh shell so that
        // window_failure does not leak into the next case.
        fs::remove_all(db_file.parent_path());
        shell = std::make_shared<FakeWindowShell>();
        err.clear();
        c.arrange(*this);
        EXPECT_EQ(start({"halvix"}), 101) << c.what;
        EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << c.what << ": " << err;
        EXPECT_EQ(err.back(), '\n');
        // The only newline is the last character, so the error is a single line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << c.what;
    }
}

TEST_F(Startup, FactoryFailure) {
    // Uses the default hooks and a factory that always fails, so the run ends before any setup
    // with status 101 and the factory's message.
    auto env = startup::linux_environment({"halvix"}, [](const handle::app_config::AppConfig&) {
        return std::expected<std::shared_ptr<handle::WindowShell>, std::string>(std::unexpect, "module missing");
    });
    env.write_err = [this](std::string_view text) { err += text; };
    EXPECT_EQ(startup::run(std::move(env)), 101);
    EXPECT_EQ(err, "failed to build Halvix: module missing\n");
}

TEST_F(Startup, SetupFailureEndsStartUp) {
    // If tray creation fails, setup fails and the background jobs are never started.
    shell->parts.tray->fail("create", "no tray host");
    EXPECT_EQ(start({"halvix"}), 101);
    EXPECT_EQ(shell->setup_failure(), "Failed to setup app: no tray host");
    EXPECT_FALSE(calls->has("mcp-http"));
}

// A second launch of the real executable hands its arguments to this one: the
// panel shows, and a connect link among them goes to the connect-link handler.
TEST_F(Startup, SecondLaunchShowsThePanelAndForwardsConnectLinks) {
    // The manager address is percent-encoded in the link; the dialog is expected to show it
    // decoded.
    const std::string link = "halvix-v2://connect?manager=https%3A%2F%2Facme.halvix.example%2Ft%2Facme&organization=acme";
    // Runs the real executable while this instance's loop is live. The second process finds the
    // instance socket under XDG_RUNTIME_DIR, hands over its arguments and exits 0.
    shell->loop = [&](FakeWindowShell& s) {
        halvix::platform::process::SpawnOptions second;
        second.executable = HALVIX_EXECUTABLE;
        second.args = {"--unused", link};
        auto ran = halvix::platform::process::run(second, std::chrono::seconds(60));
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->exit_code, 0) << ran->stderr_text;
        EXPECT_EQ(ran->stderr_text, "");

        EXPECT_TRUE(eventually([&] { return s.parts.window->visible; }));
        // The connect link opens exactly one confirmation dialog, and its message holds the
        // decoded manager address.
        ASSERT_TRUE(eventually([&] { return s.parts.dialogs->shown().size() == 1; }));
        const auto dialog = s.parts.dialogs->shown()[0];
        EXPECT_EQ(dialog.title, "接続先の確認");
        EXPECT_NE(dialog.message.find("https://acme.halvix.example/t/acme"), std::string::npos);

        // Without a link only the panel shows.
        s.parts.window->visible = false;
        second.args = {"--whatever"};
        ran = halvix::platform::process::run(second, std::chrono::seconds(60));
        ASSERT_TRUE(ran.has_value());
        EXPECT_EQ(ran->exit_code, 0) << ran->stderr_text;
        EXPECT_TRUE(eventually([&] { return s.parts.window->visible; }));
        // Gives a stray dialog time to appear, so the count check below can catch a second one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(s.parts.dialogs->shown().size(), 1u);
    };
    EXPECT_EQ(start({"halvix", "--hidden-startup"}), 0);
    // The socket is gone with the instance.
    EXPECT_FALSE(fs::exists(tmp / "run" / "halvix" / "instance.sock"));
}

}  // namespace
