// A keyring that stops answering is waited for once, not once per caller: the
// application's Secret Service client (in a program of its own,
// harness/keyring_callers.cpp, on a session bus of the test's own) reads from
// a Secret Service that answers the availability probe and never a read.
// When one read runs out of time, the reads that waited behind it and those
// in the window after it fail at once with its error and never reach the
// service; after the window a read goes to the service again, and succeeds
// once the service answers. Every way a call can run out of time counts, the
// bus's and GDBus's own included, and the keyring's availability check joins
// the same window.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "infrastructure/credential_store.hpp"
#include "platform/process.hpp"
#include "platform/secret_service.hpp"
#include "shell/desktop_application.hpp"
#include "shell/silent_keyring.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_shell {
namespace {

// One read's time-out in the harness, and the window after it.
constexpr auto kReadTimeout = 1500ms;
constexpr auto kWindow = 5000ms;

// One line "read <step> <ms> <outcome>" of the harness.
struct Read {
    int step = 0;
    long ms = 0;
    std::string outcome;  // "ok", "none" or "error <text>"
};

struct CallersRun {
    std::vector<Read> reads;
    std::map<int, long> step_ms;
    std::string output;
};

// How the harness runs: the reads' time-out and the window ("default": the
// application's own, on the real clock), and more of its environment.
struct Callers {
    std::string timeout = std::to_string(kReadTimeout.count());
    std::string window = std::to_string(kWindow.count());
    std::map<std::string, std::string> env;
};

class KeyringSilence : public ::testing::Test {
protected:
    CallersRun run_callers(const std::vector<std::string>& steps) { return run_callers(keyring.bus_address, steps); }

    CallersRun run_callers(const std::string& bus_address, const std::vector<std::string>& steps,
                           const Callers& how = {}) {
        process::SpawnOptions options;
        options.executable = HALVIX_KEYRING_CALLERS;
        options.args = {how.timeout, how.window};
        options.args.insert(options.args.end(), steps.begin(), steps.end());
        // GLib keeps what it allocates until the process ends.
        options.env_set = how.env;
        options.env_set["DBUS_SESSION_BUS_ADDRESS"] = bus_address;
        options.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
        auto result = process::run(options, 120s);
        CallersRun run;
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        if (!result) return run;
        EXPECT_EQ(result->exit_code, 0) << result->stdout_text << result->stderr_text;
        run.output = result->stdout_text + result->stderr_text;
        std::istringstream lines(result->stdout_text);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string kind;
            words >> kind;
            if (kind == "read") {
                Read read;
                words >> read.step >> read.ms;
                std::getline(words >> std::ws, read.outcome);
                run.reads.push_back(read);
            } else if (kind == "step") {
                int step = 0;
                long ms = 0;
                words >> step >> ms;
                run.step_ms[step] = ms;
            }
        }
        return run;
    }

    test_support::ScopedTempDir home{"halvix-keyring-"};
    SilentKeyring keyring;
};

const std::string kTimedOut = "error the Secret Service did not answer within 1500 ms";

TEST_F(KeyringSilence, CallersAtOnceWaitForOneTimeOutAndTheWindowFailsAtOnce) {
    constexpr int kCallers = 4;
    auto started = keyring.start(home.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    // Four reads at once; one more at once after them (within the window).
    const CallersRun run = run_callers({"together", std::to_string(kCallers), "one"});
    ASSERT_EQ(run.reads.size(), kCallers + 1u) << run.output;

    for (const Read& read : run.reads) EXPECT_EQ(read.outcome, kTimedOut) << run.output;
    eventually([&] { return occurrences(keyring.output(), "held") >= 1; }, 10s);
    EXPECT_EQ(occurrences(keyring.output(), "held"), 1u) << "only the first read reached the keyring\n" << keyring.output();
    // About one time-out for all of them (four would be 6 s).
    EXPECT_GE(run.step_ms.at(1), 1400) << run.output;
    EXPECT_LT(run.step_ms.at(1), 2 * kReadTimeout.count()) << run.output;
    // Within the window a read does not wait at all.
    EXPECT_LT(run.step_ms.at(2), 500) << run.output;
}

TEST_F(KeyringSilence, AfterTheWindowAReadGoesToTheKeyringAgain) {
    const struct {
        std::string advance;  // how far the window's clock moves between the two reads
        std::string last;     // the outcome of the second read
        std::size_t answered; // searches the keyring answered
    } cases[] = {
        // Just inside the window: the keyring is not asked.
        {"4999", kTimedOut, 0},
        // Past it: asked again, and its answer (no such item) comes back.
        {"5001", "none", 1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.advance);
        // A keyring of its own per case, silent for one read and answering after it.
        SilentKeyring own;
        const fs::path folder = home / std::to_string(++index);
        fs::create_directories(folder);
        auto started = own.start(folder, {"--answer-after", "1"});
        ASSERT_TRUE(started.has_value()) << started.error();
        const CallersRun run = run_callers(own.bus_address, {"one", "advance", c.advance, "one"});
        ASSERT_EQ(run.reads.size(), 2u) << run.output;
        EXPECT_EQ(run.reads.front().outcome, kTimedOut) << run.output;
        EXPECT_EQ(run.reads.back().outcome, c.last) << run.output;
        eventually([&] { return occurrences(own.output(), "answered") >= c.answered; }, 10s);
        EXPECT_EQ(occurrences(own.output(), "held"), 1u) << own.output();
        EXPECT_EQ(occurrences(own.output(), "answered"), c.answered) << own.output();
    }
}

// The application's own time-outs against a keyring that holds every read:
// the client gives up before GDBus would (25 s), so the first caller's
// time-out is the only wait, and the window opens on it.
TEST_F(KeyringSilence, WithTheApplicationsTimeOutsCallersAtOnceWaitForOneTimeOut) {
    constexpr int kCallers = 4;
    constexpr long kGdbusTimeoutMs = 25000;
    const long call_ms = platform::secret_service::kCallTimeout.count();
    ASSERT_LT(call_ms, kGdbusTimeoutMs) << "the client's time-out must end a call before GDBus does";
    auto started = keyring.start(home.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    const CallersRun run = run_callers(keyring.bus_address, {"together", std::to_string(kCallers), "one"},
                                       {.timeout = "default", .window = "default", .env = {}});
    ASSERT_EQ(run.reads.size(), kCallers + 1u) << run.output;

    const std::string timed_out = fmt::format("error the Secret Service did not answer within {} ms", call_ms);
    for (const Read& read : run.reads) EXPECT_EQ(read.outcome, timed_out) << run.output;
    eventually([&] { return occurrences(keyring.output(), "held") >= 1; }, 10s);
    EXPECT_EQ(occurrences(keyring.output(), "held"), 1u) << "only the first read reached the keyring\n"
                                                         << keyring.output();
    EXPECT_GE(run.step_ms.at(1), call_ms - 100) << run.output;
    EXPECT_LT(run.step_ms.at(1), kGdbusTimeoutMs) << run.output;
    EXPECT_LT(run.step_ms.at(2), 500) << run.output;
}

// A call that the bus or GDBus ends for want of an answer (here: the keyring
// answers with that error at once) opens the window as the client's own
// time-out does; any other error is an answer and opens none.
TEST_F(KeyringSilence, TheLowerLayersTimeOutsOpenTheWindowToo) {
    const struct {
        std::string error;   // the D-Bus error name every read gets
        std::size_t asked;   // reads of the two that reached the keyring
    } cases[] = {
        {"org.freedesktop.DBus.Error.NoReply", 1},
        {"org.freedesktop.DBus.Error.Timeout", 1},
        {"org.freedesktop.DBus.Error.TimedOut", 1},
        // GIO's G_IO_ERROR_TIMED_OUT ("Timeout was reached"), as GDBus sends a GError.
        {"org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code24", 1},
        // G_IO_ERROR_FAILED and a plain failure are answers.
        {"org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code0", 2},
        {"org.freedesktop.DBus.Error.Failed", 2},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SilentKeyring own;
        const fs::path folder = home / std::to_string(++index);
        fs::create_directories(folder);
        auto started = own.start(folder, {"--fail-with", c.error});
        ASSERT_TRUE(started.has_value()) << started.error();
        const CallersRun run = run_callers(own.bus_address, {"one", "one"});
        ASSERT_EQ(run.reads.size(), 2u) << run.output;
        EXPECT_TRUE(run.reads.front().outcome.starts_with("error ")) << run.output;
        // Within the window the second read fails with the first one's error.
        if (c.asked == 1) {
            EXPECT_EQ(run.reads.back().outcome, run.reads.front().outcome) << run.output;
        }
        eventually([&] { return occurrences(own.output(), "failed") >= c.asked; }, 10s);
        EXPECT_EQ(occurrences(own.output(), "failed"), c.asked) << own.output();
    }
}

// A run that started without a working keyring keeps the keys that the
// keyring holds there, and checks that it answers at each use: callers that
// come together wait for one check (the application's 3 s), not one each in
// turn, and a check that runs out of time opens the window like a read.
TEST_F(KeyringSilence, KeysUsedTogetherWaitForOneAvailabilityCheck) {
    namespace credential_store = infrastructure::credential_store;
    constexpr int kCallers = 4;
    const long probe_ms = platform::secret_service::kProbeTimeout.count();
    auto started = keyring.start(home.path(), {"--hold-all"});
    ASSERT_TRUE(started.has_value()) << started.error();
    // The data key was made in the keyring by an earlier run.
    const fs::path data = home / "data";
    ASSERT_TRUE(credential_store::KeyLocations(data / "Halvix" / "key-locations")
                    .set(credential_store::kMasterKeyAccount, credential_store::kInSecretService));
    Callers how{.env = {{"HOME", home.path().string()},
                        {"XDG_DATA_HOME", data.string()},
                        {"XDG_STATE_HOME", (home / "state").string()}}};
    // The first use chooses the store (its own check); past the window, four
    // together; one at once after them; one more past the next window.
    const CallersRun run = run_callers(keyring.bus_address,
                                       {"keys", "1", "advance", "5001", "keys", std::to_string(kCallers), "keys", "1",
                                        "advance", "5001", "keys", "1"},
                                       how);
    ASSERT_EQ(run.reads.size(), kCallers + 3u) << run.output;

    const std::string silent = fmt::format(fmt::runtime(credential_store::kSecretServiceSilent),
                                           fmt::format("the Secret Service did not answer within {} ms", probe_ms));
    for (const Read& read : run.reads) EXPECT_EQ(read.outcome, "error " + silent) << run.output;
    // One check per step that asks the keyring: the choice, the four, the last.
    eventually([&] { return occurrences(keyring.output(), "held") >= 3; }, 10s);
    EXPECT_EQ(occurrences(keyring.output(), "held"), 3u) << keyring.output();
    for (int step : {1, 2, 4}) {
        SCOPED_TRACE(step);
        EXPECT_GE(run.step_ms.at(step), probe_ms - 100) << run.output;
        EXPECT_LT(run.step_ms.at(step), 2 * probe_ms) << run.output;
    }
    EXPECT_LT(run.step_ms.at(3), 500) << run.output;
}

}  // namespace
}  // namespace halvix::test_shell
