#pragma once
// The desktop application itself, the built executable of the application
// tree, run on a private X server with a home of the test's own and observed
// from outside: windows through the X server, processes through /proc.
//
// The application's sidecar binds the application's fixed port, so tests
// on this fixture are disabled in the discovered list and registered apart (tests/CMakeLists.txt):
// as root each in a network namespace of its own, else holding the port's
// resource lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/try.hpp"
#include "platform/process.hpp"
#include "shell/x_display.hpp"
#include "support/eventually.hpp"
#include "support/private_loopback.hpp"
#include "support/read_file.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_shell {

namespace fs = std::filesystem;
namespace process = platform::process;
using namespace std::chrono_literals;

inline const fs::path kExecutable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
// The sidecar's script, as its command line names it.
inline constexpr std::string_view kSidecarScript = "/Resources/sidecar/index.mjs";
inline constexpr std::string_view kPanelTitle = "Halvix";
inline constexpr std::string_view kStarted = "Halvix started";
inline constexpr std::string_view kSidecarListening = "MCP HTTP sidecar listening on 127.0.0.1:33420";
inline constexpr int kScreenWidth = 1440;

using test_support::read_file;
std::size_t occurrences(const std::string& text, std::string_view what);

using test_support::eventually;

// ---- Processes, as /proc shows them ----

// A process: its id with the moment it started, which tells it apart from a
// later process given the same id.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    unsigned long long started = 0;
};

std::optional<ProcessEntry> process_entry(pid_t pid);
// The processes below `root`: its children, theirs, and so on.
std::vector<ProcessEntry> descendants(pid_t root);
bool still_there(const ProcessEntry& entry);
std::string command_line(pid_t pid);

// The application trusts the system's certificate bundle only. As root this
// takes a mount namespace of the calling process's own and puts a bundle of
// the test authority (`ca_file`, copied into `folder`) in place of the
// system's, for the process and everything it starts afterwards; false when
// it cannot.
bool trust_test_authority(const fs::path& ca_file, const fs::path& folder);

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
        // The X server starts in the machine's network namespace: Xvfb picks a
        // free display number by the abstract sockets it can see, which another
        // namespace hides, so one started there may take a number in use. The
        // test and the application reach it through its socket file.
        auto started = PrivateDisplay::start(kScreenWidth, 900);
        ASSERT_TRUE(started.has_value()) << started.error();
        display = std::move(*started);
        if (const auto refused = test_support::loopback_for_port_test()) GTEST_SKIP() << *refused;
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
    [[nodiscard]] std::string child_log() const { return read_file(logs() / "mcp-stdio-launcher.log"); }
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
    // sidecar, the last thing it starts, listens); whether the panel was
    // ever mapped meanwhile.
    bool panel_seen_while_starting(const AppProcess& app, std::size_t starts_before, std::size_t listening_before) {
        bool seen = false;
        const bool started = eventually([&] {
            seen = seen || shown_panel(app).has_value();
            return occurrences(app_log(), kStarted) > starts_before &&
                   occurrences(child_log(), kSidecarListening) > listening_before;
        });
        EXPECT_TRUE(started) << "the application did not finish starting\n"
                             << app.output() << app_log() << child_log();
        return seen || shown_panel(app).has_value();
    }

    // SIGTERM is an exit: the application ends with 0, its sidecar (which
    // listens by now) is gone by then, and no other process of it stays behind.
    void terminate(AppProcess& app) {
        const std::vector<ProcessEntry> below = descendants(app.pid());
        std::vector<ProcessEntry> sidecars;
        for (const ProcessEntry& entry : below) {
            if (command_line(entry.pid).find(kSidecarScript) != std::string::npos) sidecars.push_back(entry);
        }
        EXPECT_EQ(sidecars.size(), 1u) << "one sidecar runs";

        ASSERT_TRUE(app.signal(SIGTERM));
        EXPECT_EQ(app.wait(), 0) << "SIGTERM ends the application as a normal exit\n" << app.output();
        for (const ProcessEntry& sidecar : sidecars) {
            EXPECT_FALSE(still_there(sidecar)) << "the sidecar was reaped before the application ended";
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

}  // namespace halvix::test_shell
