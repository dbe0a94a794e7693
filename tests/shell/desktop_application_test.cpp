// The desktop application itself, the built executable of the application tree,
// on a private X server: what it shows at start, a second launch, clicks on its
// tray icon in a tray of the test's own, and its end on SIGTERM. Everything is
// observed from outside: windows through the X server (those whose process is
// the application or one below it), processes through /proc. Each run ends on
// SIGTERM, which must leave no process of the application behind, its gateway
// child least of all.
//
// The application's gateway child binds the application's fixed port, so these
// tests are disabled in the discovered list and registered apart with the
// port's resource lock (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/try.hpp"
#include "platform/process.hpp"
#include "shell/system_tray.hpp"
#include "shell/panel_settings.hpp"
#include "shell/x_display.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_shell {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

const fs::path kScreenshots = fs::path(HALVIX_SOURCE_DIR) / "build" / "shell-screenshots";
const fs::path kExecutable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
// The gateway child's script, as its command line names it.
constexpr std::string_view kGatewayScript = "/Resources/sidecar/index.mjs";
constexpr std::string_view kPanelTitle = "Halvix";
constexpr std::string_view kStarted = "Halvix started";
constexpr std::string_view kGatewayListening = "MCP HTTP sidecar listening on 127.0.0.1:33420";
constexpr int kScreenWidth = 1440;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}

// Polls until the condition holds or the time is up; the condition's last answer.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(25ms);
    }
    return condition();
}

// ---- Processes, as /proc shows them ----

// A process: its id with the moment it started, which tells it apart from a
// later process given the same id.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long started = 0;
};

std::optional<ProcessEntry> process_entry(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    // After the name: state, parent, ... and the start time as the 20th field.
    std::istringstream fields(stat.substr(name_end + 1));
    std::vector<std::string> words{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (words.size() < 20) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    entry.parent = static_cast<pid_t>(std::stol(words[1]));
    entry.started = std::stoull(words[19]);
    return entry;
}

// The processes below `root`: its children, theirs, and so on.
std::vector<ProcessEntry> descendants(pid_t root) {
    std::vector<ProcessEntry> all;
    std::error_code error;
    for (const auto& item : fs::directory_iterator("/proc", error)) {
        const std::string name = item.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        if (auto entry = process_entry(static_cast<pid_t>(std::stol(name)))) all.push_back(*entry);
    }
    std::set<pid_t> tree{root};
    std::vector<ProcessEntry> below;
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& entry : all) {
            if (tree.contains(entry.parent) && !tree.contains(entry.pid)) {
                tree.insert(entry.pid);
                below.push_back(entry);
                grew = true;
            }
        }
    }
    return below;
}

bool still_there(const ProcessEntry& entry) {
    const auto now = process_entry(entry.pid);
    return now && now->started == entry.started;
}

std::string command_line(pid_t pid) {
    std::string text = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The application's gateway child binds a fixed port on the loopback. When it
// may (as root), the test process takes a network namespace of its own with a
// loopback of its own, so that no other program on the machine holding that
// port gets in the way; everything the test starts afterwards shares it. Done
// before the test starts any thread or process.
bool take_private_loopback() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    ::close(s);
    return up;
}

// ---- The application ----

// The running application, its output collected; whatever of it the test
// leaves running is killed at the end, the processes below it too.
class AppProcess {
public:
    static std::expected<std::unique_ptr<AppProcess>, std::string> start(const std::vector<std::string>& args,
                                                                        const std::map<std::string, std::string>& env) {
        std::unique_ptr<AppProcess> app(new AppProcess());
        process::SpawnOptions options;
        options.executable = kExecutable;
        options.args = args;
        options.env_set = env;
        options.env_remove = {"WAYLAND_DISPLAY", "HALVIX_DESKTOP_NEXT_DB"};
        options.new_process_group = true;
        auto child = process::spawn(options);
        HALVIX_TRY(child);
        app->child_ = std::move(*child);
        AppProcess* self = app.get();
        app->reader_ = std::jthread([self, out = app->child_.release_stdout(),
                                     err = app->child_.release_stderr()](std::stop_token stop) {
            // Processes below the application may hold the pipes after it ends: the
            // reader stops when asked, not only at their end.
            pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
            char buffer[4096];
            while (!stop.stop_requested() && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
                if (::poll(fds, 2, 100) <= 0) continue;
                for (pollfd& p : fds) {
                    if (p.fd < 0 || p.revents == 0) continue;
                    const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                    if (n <= 0) {
                        p.fd = -1;
                        continue;
                    }
                    const std::lock_guard lock(self->mutex_);
                    self->output_.append(buffer, static_cast<std::size_t>(n));
                }
            }
        });
        return app;
    }

    ~AppProcess() {
        if (!child_.reaped()) {
            const auto left = descendants(pid());
            child_.kill();
            for (const ProcessEntry& entry : left) {
                if (still_there(entry)) ::kill(entry.pid, SIGKILL);
            }
            (void)child_.wait();
        }
        reader_.request_stop();
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    bool signal(int number) { return child_.signal(number); }

    // Its exit code, once it has ended; none when it runs on past the time.
    std::optional<int> wait(std::chrono::milliseconds timeout = 60s) {
        std::optional<int> code;
        eventually(
            [&] {
                auto ended = child_.try_wait();
                if (ended && *ended) code = **ended;
                return code.has_value();
            },
            timeout);
        return code;
    }

    [[nodiscard]] std::string output() const {
        const std::lock_guard lock(mutex_);
        return output_;
    }

    // The application and every process below it.
    [[nodiscard]] std::set<pid_t> tree() const {
        std::set<pid_t> pids{pid()};
        for (const ProcessEntry& entry : descendants(pid())) pids.insert(entry.pid);
        return pids;
    }

private:
    AppProcess() = default;
    process::Child child_;
    mutable std::mutex mutex_;
    std::string output_;
    std::jthread reader_;
};

class DesktopApplication : public ::testing::Test {
protected:
    void SetUp() override {
        if (!take_private_loopback()) {
            std::fprintf(stderr, "the machine's loopback is shared: the application's port must be free\n");
        }
        auto started = PrivateDisplay::start(kScreenWidth, 900);
        ASSERT_TRUE(started.has_value()) << started.error();
        display = std::move(*started);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    // A home of the test's own. The application gets no session bus, so that
    // its keys go to its private file store in that home and never to a
    // keyring other tests share; its tray icon is the X11 one.
    [[nodiscard]] std::map<std::string, std::string> environment() const {
        return {{"DISPLAY", display->name()},
                {"GDK_BACKEND", "x11"},
                {"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_STATE_HOME", (home / "state").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-session-bus").string()},
                {"HALVIX_TRAY", "statusicon"},
                {"NO_AT_BRIDGE", "1"},
                // GTK and WebKit keep what they allocate until the process ends.
                {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
    }

    std::unique_ptr<AppProcess> launch(const std::vector<std::string>& args) {
        auto started = AppProcess::start(args, environment());
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    // Another launch of the executable, run to its end.
    process::RunResult launch_again(const std::vector<std::string>& args) {
        process::SpawnOptions options;
        options.executable = kExecutable;
        options.args = args;
        options.env_set = environment();
        options.env_remove = {"WAYLAND_DISPLAY", "HALVIX_DESKTOP_NEXT_DB"};
        auto result = process::run(options, 60s);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result.value_or(process::RunResult{});
    }

    [[nodiscard]] std::string app_log() const { return read_file(logs() / "app.log"); }
    [[nodiscard]] std::string launcher_log() const { return read_file(logs() / "mcp-stdio-launcher.log"); }
    [[nodiscard]] fs::path logs() const { return home / "state" / "cloud.halvix.desktop.v2"; }

    // The panel window of the application (of its process or one below it), when mapped.
    [[nodiscard]] std::optional<unsigned long> shown_panel(const AppProcess& app) const {
        const std::set<pid_t> tree = app.tree();
        const auto owned = [&](pid_t owner) { return tree.contains(owner); };
        for (unsigned long window : display->find_windows(owned, kPanelTitle)) {
            if (display->is_mapped(window)) return window;
        }
        return std::nullopt;
    }

    // The panel, once the application has mapped it.
    std::optional<unsigned long> wait_for_panel(const AppProcess& app) {
        std::optional<unsigned long> panel;
        eventually([&] { return (panel = shown_panel(app)).has_value(); });
        return panel;
    }

    // Waits for the application's start to finish (its log says so, and its
    // gateway child, the last thing it starts, listens); whether the panel was
    // ever mapped meanwhile.
    bool panel_seen_while_starting(const AppProcess& app, std::size_t starts_before, std::size_t listening_before) {
        bool seen = false;
        const bool started = eventually([&] {
            seen = seen || shown_panel(app).has_value();
            return occurrences(app_log(), kStarted) > starts_before &&
                   occurrences(launcher_log(), kGatewayListening) > listening_before;
        });
        EXPECT_TRUE(started) << "the application did not finish starting\n" << app.output() << app_log();
        return seen || shown_panel(app).has_value();
    }

    // SIGTERM is an exit: the application ends with 0, its gateway child (which
    // listens by now) is gone by then, and no other process of it stays behind.
    void terminate(AppProcess& app) {
        const std::vector<ProcessEntry> below = descendants(app.pid());
        std::vector<ProcessEntry> gateways;
        for (const ProcessEntry& entry : below) {
            if (command_line(entry.pid).find(kGatewayScript) != std::string::npos) gateways.push_back(entry);
        }
        EXPECT_EQ(gateways.size(), 1u) << "one gateway child runs";

        ASSERT_TRUE(app.signal(SIGTERM));
        EXPECT_EQ(app.wait(), 0) << "SIGTERM ends the application as a normal exit\n" << app.output();
        for (const ProcessEntry& gateway : gateways) {
            EXPECT_FALSE(still_there(gateway)) << "the gateway child was reaped before the application ended";
        }
        EXPECT_TRUE(eventually(
            [&] { return std::none_of(below.begin(), below.end(), [](const auto& e) { return still_there(e); }); },
            10s))
            << "no process of the application stays behind";
    }

    test_support::ScopedTempDir home{"halvix-app-"};
    std::unique_ptr<PrivateDisplay> display;
};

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
        const std::size_t listening_before = occurrences(launcher_log(), kGatewayListening);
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
    ASSERT_TRUE(eventually([&] {
        const auto icons = (*tray)->icons();
        if (icons.size() == 1 && display->is_mapped(icons.front())) icon = icons.front();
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
