// The libraries that the desktop application's threads share are set up on the
// main thread before those threads start, so that threads which first use them
// at the same moment never wait for each other for good. Before, about one
// start in a hundred hung: the keyring's availability probe (libsecret) and the
// resume watch (GIO) registered GLib's D-Bus types at the same moment, each
// waiting for a lock the other held.
//
// harness/threads_at_start.cpp is one such start in a process of its own (the
// libraries load once per process): the set-up as main() runs it, then the
// keyring, resume, HTTP, property-list, Brotli and URL work released together,
// on a session bus with the tests' Secret Service and a "system" bus of the
// test's own. It ends itself with a thread dump when its threads have not
// ended in time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One start's threads must have ended by then (sanitizer build, loaded machine);
// they take well under a second when nothing waits.
constexpr int kStartSeconds = 30;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class ThreadsAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"data", "state", "config", "runtime"}) fs::create_directories(folder / name);
        fs::permissions(folder / "runtime", fs::perms::owner_all);
        session_address = start_bus("session");
        system_address = start_bus("system");
        ASSERT_FALSE(session_address.empty() || system_address.empty());
        // The tests' Secret Service, keeping its items in memory and answering
        // every call (it would go silent only while the named file exists).
        process::SpawnOptions options;
        options.executable = "/bin/sh";
        options.args = {"-c", "exec \"$0\" --silent-while \"$1\" >\"$2\" 2>&1", HALVIX_SILENT_SECRET_SERVICE,
                        (folder / "never").string(), (folder / "keyring.out").string()};
        options.env_set = {{"DBUS_SESSION_BUS_ADDRESS", session_address}};
        auto started = process::spawn(options);
        ASSERT_TRUE(started) << started.error();
        keyring = std::move(*started);
        ASSERT_TRUE(test_support::eventually(
            [&] { return read_text(folder / "keyring.out").find("ready\n") != std::string::npos; }, 30s))
            << read_text(folder / "keyring.out");
    }

    // A message bus of the test's own; its address, empty when it did not start.
    std::string start_bus(const std::string& name) {
        const fs::path socket = folder / (name + ".bus");
        const std::string address = "unix:path=" + socket.string();
        process::SpawnOptions options;
        options.executable = "/usr/bin/dbus-daemon";
        options.args = {"--session", "--nofork", "--nopidfile", "--address=" + address};
        options.pipe_stdout = false;
        options.pipe_stderr = false;
        auto started = process::spawn(options);
        EXPECT_TRUE(started) << started.error();
        if (!started) return {};
        buses.push_back(std::move(*started));
        const bool listening = test_support::eventually([&] { return fs::exists(socket); }, 30s);
        EXPECT_TRUE(listening) << "the " << name << " bus did not start";
        return listening ? address : std::string();
    }

    // One start in a process of its own.
    std::expected<process::RunResult, std::string> start(const std::vector<std::string>& args) {
        process::SpawnOptions options;
        options.executable = HALVIX_THREADS_AT_START;
        options.args = args;
        options.args.push_back(std::to_string(kStartSeconds));
        options.env_set = {
            {"DBUS_SESSION_BUS_ADDRESS", session_address},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_address},
            {"HOME", folder.path().string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_STATE_HOME", (folder / "state").string()},
            {"XDG_CONFIG_HOME", (folder / "config").string()},
            {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
            // GLib keeps what it allocates until the process ends.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        options.env_remove = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
        // The harness ends itself (with a thread dump) after kStartSeconds; this is
        // only a backstop for a harness that cannot even do that.
        return process::run(options, std::chrono::seconds(kStartSeconds + 90));
    }

    test_support::ScopedTempDir folder{"halvix-threads-at-start-"};
    std::string session_address;
    std::string system_address;
    std::vector<process::Child> buses;
    process::Child keyring;
};

// Every thread did its work through the real library (a library that did not
// load would have shown as a different line), and no GObject type whose
// registration takes GLib's class lock was left for the threads to register.
TEST_F(ThreadsAtStart, EachThreadUsesItsLibraryAndFindsGLibsTypesReady) {
    auto run = start({"--types"});
    ASSERT_TRUE(run) << run.error();
    const std::string out = run->stdout_text + run->stderr_text;
    EXPECT_EQ(run->exit_code, 0) << out;
    EXPECT_EQ(out.find("late-locking "), std::string::npos) << out;
    EXPECT_EQ(out.find("set-up: "), std::string::npos) << out;
    for (const char* line : {"keyring secret-service key\n", "resume org.freedesktop.login1 is not on the system bus\n",
                             "plist read\n", "brotli ab\n", "url xn--bcher-kva.example\n", "done\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << "no line " << line << out;
    }
    EXPECT_NE(out.find("http "), std::string::npos) << out;
    EXPECT_EQ(out.find("http the HTTP library could not be initialised"), std::string::npos) << out;
}

// Hundreds of starts, several at once. Without the set-up about one start of
// the application in a hundred hung, and this harness met the hang in 9 of
// 2000 starts: a loop this long misses a 1-in-100 hang once in about 150 runs.
// Registered in tests/CMakeLists.txt, holding six of ctest's processors.
TEST_F(ThreadsAtStart, DISABLED_StartsThatMeetAtTheLibrariesNeverHang) {
    constexpr int kStarts = 500;
    constexpr int kAtOnce = 6;
    std::atomic<int> next{0};
    std::mutex mutex;
    int ended = 0;
    std::vector<std::string> failures;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> runners;
    for (int r = 0; r < kAtOnce; ++r) {
        runners.emplace_back([&] {
            for (int i = next++; i < kStarts; i = next++) {
                auto run = start({});
                const std::lock_guard lock(mutex);
                if (run && run->exit_code == 0 && run->stdout_text.find("done\n") != std::string::npos) {
                    ++ended;
                    continue;
                }
                std::string text = "start " + std::to_string(i) + ": ";
                if (!run) {
                    text += run.error();
                } else if (run->exit_code == 5) {
                    text += "its threads waited for each other (exit 5):\n" + run->stdout_text + run->stderr_text;
                } else {
                    text += "exit " + std::to_string(run->exit_code) + (run->timed_out ? " (killed)" : "") + "\n" +
                            run->stdout_text + run->stderr_text;
                }
                failures.push_back(std::move(text));
            }
        });
    }
    for (auto& runner : runners) runner.join();
    std::printf("%d starts, %d at once, in %.1f s\n", kStarts, kAtOnce,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    EXPECT_EQ(ended, kStarts);
    // The first few in full (a hang comes with every thread's stack).
    for (std::size_t i = 0; i < failures.size() && i < 3; ++i) ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kStarts << " starts failed";
}

}  // namespace
}  // namespace halvix::platform
