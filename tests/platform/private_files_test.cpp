// The cross-process lock of the private files: another process (a real child,
// util-linux's flock holding the same file) keeps it for a while or for good.
#include "platform/private_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::private_files {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

// A child that takes the lock on `file`, says so by creating `held`, and
// keeps the lock for `seconds` (then ends, letting go of it).
process::Child hold_lock(const fs::path& file, const fs::path& held, const std::string& seconds) {
    process::SpawnOptions options;
    options.executable = "/usr/bin/flock";
    options.args = {"--exclusive", file.string(), "--command", "touch '" + held.string() + "' && exec sleep " + seconds};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    // Its shell and sleep share the lock: killing the group lets go of it.
    options.new_process_group = true;
    auto child = process::spawn(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    return child ? std::move(*child) : process::Child();
}

TEST(FileLock, WaitsForAnotherProcessOnlyUpToItsLimit) {
    struct Case {
        const char* name;
        std::optional<std::string> held_for;  // none: nobody else holds it
        std::chrono::milliseconds limit;
        bool acquired;
    };
    const Case cases[] = {
        {"free", std::nullopt, 200ms, true},
        {"held for good", "300", 400ms, false},
        {"let go while waited for", "0.3", 60s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedTempDir tmp{"halvix-lock-"};
        const fs::path file = tmp / "credentials.lock";
        std::optional<process::Child> holder;
        if (c.held_for) {
            holder.emplace(hold_lock(file, tmp / "held", *c.held_for));
            ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "held"); }, 30s));
        }
        const auto asked = std::chrono::steady_clock::now();
        auto lock = FileLock::acquire(file, c.limit);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_EQ(lock.has_value(), c.acquired) << (lock ? "" : lock.error().message);
        if (!c.acquired && !lock) {
            EXPECT_EQ(lock.error().code, std::make_error_code(std::errc::timed_out));
            EXPECT_EQ(lock.error().message, file.string() + ": another process held the lock for longer than " +
                                                std::to_string(c.limit.count()) + " ms");
            EXPECT_GE(took, c.limit);
            EXPECT_LT(took, c.limit + 20s) << "a bounded wait, not the holder's whole time";
        }
        if (holder && !c.acquired) {
            // Once the holder is gone, the lock is to be had at once.
            holder->kill();
            (void)holder->wait();
            EXPECT_TRUE(FileLock::acquire(file, 10s).has_value());
        }
    }
}

// The application's end cuts a wait for a lock another process holds, and
// later waits do not begin; a free lock is still taken. The end is
// process-wide and for good, so it runs in a child process of its own; the
// exit code says which check failed.
int end_lock_waits_while_another_holds() {
    test_support::ScopedTempDir tmp{"halvix-lock-end-"};
    const fs::path file = tmp / "credentials.lock";
    auto holder = hold_lock(file, tmp / "held", "300");
    if (!eventually([&] { return fs::exists(tmp / "held"); }, 30s)) return 3;
    std::optional<std::expected<FileLock, IoError>> waited;
    std::chrono::steady_clock::time_point ended;
    std::jthread waiter([&] {
        waited.emplace(FileLock::acquire(file, 60s));
        ended = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = std::chrono::steady_clock::now();
    end_lock_waits();
    waiter.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked);
    std::fprintf(stderr, "the wait ended %lld ms after the end\n", static_cast<long long>(took.count()));
    if (*waited || waited->error().code != std::make_error_code(std::errc::operation_canceled) ||
        waited->error().message != file.string() + ": " + std::string(kLockWaitEnded)) {
        return 1;
    }
    if (took > 500ms) return 2;
    // A later wait fails at once; a lock nobody holds is still taken.
    const auto later_asked = std::chrono::steady_clock::now();
    const auto later = FileLock::acquire(file, 60s);
    if (later || std::chrono::steady_clock::now() - later_asked > 500ms) return 4;
    if (!FileLock::acquire(tmp / "free.lock", 1s)) return 5;
    holder.kill();
    (void)holder.wait();
    return 0;
}

[[noreturn]] void cut_lock_wait() {
    const int failed = end_lock_waits_while_another_holds();
    if (failed == 0) std::fprintf(stderr, "the wait was cut\n");
    std::_Exit(failed);
}

TEST(FileLock, TheApplicationsEndCutsAWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cut_lock_wait(), ::testing::ExitedWithCode(0), "the wait was cut");
}

}  // namespace
}  // namespace halvix::platform::private_files
