// The desktop application itself, the built executable of the application tree,
// on a private X server: what it shows at start, a second launch, clicks on its
// tray icon in a tray of the test's own, and its end on SIGTERM. Everything is
// observed from outside: windows through the X server (those whose process is
// the application or one below it), processes through /proc. Each run ends on
// SIGTERM, which must leave no process of the application behind, its gateway
// child least of all. The self-update runs through a build of the application
// with an updater key of the test build's own (tests/CMakeLists.txt) against a
// release feed on the loopback.
//
// The application's gateway child binds the application's fixed port, so these
// tests are disabled in the discovered list and registered apart with the
// port's resource lock (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include "support/test_server.hpp"
#include "support/update_release.hpp"

namespace halvix::test_shell {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;
using Json = nlohmann::json;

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
bool eventually(F condition, std::chrono::milliseconds timeout = 20s) {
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
    static std::expected<std::unique_ptr<AppProcess>, std::string> start(const fs::path& executable,
                                                                        const std::vector<std::string>& args,
                                                                        const std::map<std::string, std::string>& env) {
        std::unique_ptr<AppProcess> app(new AppProcess());
        process::SpawnOptions options;
        options.executable = executable;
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
    std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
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
                {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
                {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" HALVIX_TESTS_DIR
                                  "/support/ubsan_webkit.supp"}};
    }

    std::unique_ptr<AppProcess> launch(const std::vector<std::string>& args) {
        auto started = AppProcess::start(executable, args, environment());
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    // Another launch of the executable, run to its end.
    process::RunResult launch_again(const std::vector<std::string>& args) {
        process::SpawnOptions options;
        options.executable = executable;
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
    // The executable launched: the build's application tree unless a test stages its own.
    fs::path executable = kExecutable;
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

// ---- The silent self-update ----

constexpr const char* kOldVersion = "0.4.21";
constexpr const char* kNewVersion = "0.4.22";
constexpr const char* kFeedPath = "/desktop/updater/latest.json";
constexpr const char* kArchivePath = "/releases/halvix-0.4.22-linux.tar.gz";
constexpr const char* kAttemptedVersionKey = "halvix.autoUpdate.attemptedVersion";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The application trusts the system's certificate bundle only. As root the test
// takes a mount namespace of its own and puts a bundle of the test authority in
// place of the system's, for itself and everything it starts afterwards.
bool trust_test_authority(const fs::path& ca_file, const fs::path& folder) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const fs::path bundle = folder / "ca-certificates.crt";
    std::ofstream(bundle, std::ios::binary) << read_file(ca_file);
    return ::mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) == 0;
}

// UTF-8 and UTF-16LE (the web view's storage keeps either).
bool holds_text(const std::string& bytes, std::string_view text) {
    std::string wide;
    for (const char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// True when some file below `folder` holds both texts.
bool stored_below(const fs::path& folder, std::string_view key, std::string_view value) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string bytes = read_file(it->path());
        if (holds_text(bytes, key) && holds_text(bytes, value)) return true;
    }
    return false;
}

class DesktopSelfUpdate : public DesktopApplication {
protected:
    void SetUp() override {
        DesktopApplication::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        // In the test's own network namespace: the feed's port is compiled in.
        feed_server = std::make_unique<test::TestServer>(test::Scheme::Https, HALVIX_TEST_FEED_PORT);
        if (!trust_test_authority(feed().ca_file(), home.path())) {
            GTEST_SKIP() << "trusting the test authority needs a mount namespace (root)";
        }
        stage_installed();
        stage_release();
        executable = installed() / "Contents/MacOS/halvix";
    }

    [[nodiscard]] fs::path installed() const { return apps / "Halvix"; }
    [[nodiscard]] fs::path release() const { return releases / "Halvix"; }

    // Version A as installed: the staged application tree with the keyed
    // executable, and a file only this version has.
    void stage_installed() const {
        fs::copy(HALVIX_APP_ROOT, installed(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(installed() / "Contents/MacOS/halvix");
        fs::copy_file(HALVIX_KEYED_EXECUTABLE, installed() / "Contents/MacOS/halvix");
        std::ofstream(installed() / "Contents/Resources/only-in-0.4.21.txt") << "old";
    }

    // Version B: the same programs (a link out of the folder is no part of a
    // release: the runtime is a script that starts the machine's), a gateway
    // file of its own, and nothing of A's own.
    void stage_release() const {
        fs::copy(installed(), release(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(release() / "Contents/Resources/only-in-0.4.21.txt");
        const fs::path node = release() / "Contents/MacOS/halvix-node";
        const fs::path machine_node = fs::read_symlink(node);
        fs::remove(node);
        std::ofstream(node) << "#!/bin/sh\nexec " << machine_node.string() << " \"$@\"\n";
        fs::permissions(node, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(release() / "Contents/Resources/sidecar/release.txt") << kNewVersion;
    }

    // Serves B's archive, signed by `signer`, as the feed's newer release.
    void publish(const test::MinisignKey& signer) {
        const std::string archive = test::make_tar_gz(test::tree_entries(release()));
        const std::string signature = signer.sign_base64(archive);
        const Json entry = {{"url", feed().url(kArchivePath)}, {"signature", signature}};
        feed().route("GET", std::string(kFeedPath),
                   test::Reply::json(200, {{"version", kNewVersion},
                                          {"notes", "fixes"},
                                          {"pub_date", "2026-12-01T09:00:00Z"},
                                          {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}}));
        feed().route("GET", std::string(kArchivePath), test::Reply::text(200, archive, "application/gzip"));
    }

    [[nodiscard]] static test::MinisignKey build_key() {
        return test::MinisignKey::from_text(read_file(HALVIX_TEST_KEY_PAIR));
    }

    [[nodiscard]] fs::path web_data() const { return home / "data" / "cloud.halvix.desktop.v2" / "webview"; }

    [[nodiscard]] test::TestServer& feed() const { return *feed_server; }

    std::unique_ptr<test::TestServer> feed_server;
    test_support::ScopedTempDir apps{"halvix-apps-"};
    test_support::ScopedTempDir releases{"halvix-release-"};
};


// The page's loop finds the newer release, downloads it, takes the install
// gate, stores the version, installs it and restarts: the whole application
// folder is B's, the application runs again from it, and its page, finding
// the version stored, leaves it at that.
TEST_F(DesktopSelfUpdate, DISABLED_ReplacesTheApplicationFolder) {
    publish(build_key());
    const auto expected = test::snapshot_tree(release());
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);

    ASSERT_TRUE(feed().wait_for_requests(2, 120s)) << app->output() << app_log();
    const auto check = feed().requests_to(kFeedPath).at(0);
    EXPECT_EQ(check.header("X-Halvix-Profile"), "organization");
    EXPECT_EQ(check.header("User-Agent"), fmt::format("Halvix/{}", kOldVersion));

    // Started again in place of itself, from B's executable.
    const auto runs_from_release = [&] {
        struct stat running {};
        struct stat on_disk {};
        return occurrences(app_log(), kStarted) == 2 &&
               ::stat(fmt::format("/proc/{}/exe", app->pid()).c_str(), &running) == 0 &&
               ::stat(executable.c_str(), &on_disk) == 0 && running.st_ino == on_disk.st_ino;
    };
    ASSERT_TRUE(eventually(runs_from_release, 180s)) << app->output() << app_log();
    EXPECT_EQ(test::snapshot_tree(installed()), expected) << "the whole folder is the release's";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1)
        << "nothing is left beside the folder";
    EXPECT_NE(app_log().find("\"message\":\"Update installed\""), std::string::npos) << app_log();

    // Its gateway child, started again, runs the new folder's script.
    EXPECT_TRUE(eventually(
        [&] {
            if (occurrences(launcher_log(), kGatewayListening) < 2) return false;
            for (const ProcessEntry& entry : descendants(app->pid())) {
                const std::string line = command_line(entry.pid);
                if (line.find(kGatewayScript) != std::string::npos &&
                    line.find(installed().string() + "/") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        60s))
        << app->output() << launcher_log();

    // The version tried is stored; the new page checks again and tries it no more.
    EXPECT_TRUE(eventually([&] { return stored_below(web_data(), kAttemptedVersionKey, kNewVersion); }, 30s));
    EXPECT_TRUE(feed().wait_for_requests(3, 60s)) << "the restarted page checks again";
    EXPECT_EQ(feed().requests_to(kArchivePath).size(), 1u) << "and does not download the stored version again";
    terminate(*app);
}

// A release signed with another key is refused at the download: the installed
// folder stays byte for byte, and the log says why.
TEST_F(DesktopSelfUpdate, DISABLED_RefusesAReleaseSignedWithAnotherKey) {
    publish(test::MinisignKey::generate());
    const auto before = test::snapshot_tree(installed());
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);

    const auto refused = [&] {
        const std::string log = app_log();
        return log.find("\"message\":\"Update download failed\"") != std::string::npos &&
               log.find("made with another key") != std::string::npos;
    };
    ASSERT_TRUE(eventually(refused, 180s)) << app->output() << app_log();
    EXPECT_EQ(feed().requests_to(kArchivePath).size(), 1u);
    EXPECT_EQ(occurrences(app_log(), "Update download failed"), 1u) << "logged once";
    EXPECT_EQ(test::snapshot_tree(installed()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(stored_below(web_data(), kAttemptedVersionKey, kNewVersion)) << "nothing was stored";
    EXPECT_EQ(occurrences(app_log(), kStarted), 1u) << "no restart";
    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
