/*
 * Exercises SyncGate and run_coalesced. enter either claims a free gate or, while it is held,
 * records that another pass was requested. finish returns true when such a request arrived,
 * keeping the gate for one more pass, and false when it frees the gate. run_coalesced loops passes
 * while it holds the gate and gives turned-away callers the current status instead. It calls the
 * hook after each successful pass and releases the gate even when a pass throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "application/manager_sync/device_sync/gate.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

// Three refused enters collapse into a single extra pass: the first finish returns true, and a
// later refused enter adds nothing beyond it.
TEST(SyncGate, AnyNumberOfRequestsDuringARunMakeOneMorePass) {
    SyncGate gate;
    EXPECT_TRUE(gate.enter());
    EXPECT_FALSE(gate.enter());
    EXPECT_FALSE(gate.enter());
    EXPECT_FALSE(gate.enter());
    EXPECT_TRUE(gate.finish());   // one more pass, gate stays taken
    EXPECT_FALSE(gate.enter());   // still running
    EXPECT_TRUE(gate.finish());
    EXPECT_FALSE(gate.finish());  // free again
    EXPECT_TRUE(gate.enter());
    EXPECT_FALSE(gate.finish());
}

// Each status is tagged through its detail, so a result shows whether it came from pass n or from
// the current-status callback.
DeviceSyncStatus status_with(std::string detail) {
    DeviceSyncStatus s;
    s.detail = std::move(detail);
    return s;
}

// Ten callers arrive while the first pass is held: each gets the current status
// at once, and the running caller makes exactly one more pass and returns its result.
TEST(SyncGate, TenConcurrentCallersDuringARunShareItAndCauseOneMorePass) {
    SyncGate gate;
    std::mutex mutex;
    std::condition_variable changed;
    bool first_pass_started = false;
    bool release = false;
    std::atomic<int> passes = 0;
    std::atomic<int> current_calls = 0;
    std::atomic<int> hook_calls = 0;

    // Only pass 1 blocks, holding the gate until the main thread sets release, so all ten callers
    // arrive while a run is in progress.
    const auto pass = [&]() -> SyncResult {
        const int n = ++passes;
        if (n == 1) {
            std::unique_lock lock(mutex);
            first_pass_started = true;
            changed.notify_all();
            // Waiting on the predicate guards against spurious wakeups and against release being
            // set before this wait starts.
            changed.wait(lock, [&] { return release; });
        }
        return status_with("pass " + std::to_string(n));
    };
    const auto current = [&]() -> SyncResult {
        ++current_calls;
        return status_with("current");
    };
    const auto hook = [&](const DeviceSyncStatus&) { ++hook_calls; };

    SyncResult first_result;
    std::jthread first([&] { first_result = run_coalesced(gate, pass, current, hook); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return first_pass_started; });
    }
    std::vector<SyncResult> turned_away(10);
    {
        // The jthreads are scoped so that all ten join here, before their results are read.
        std::vector<std::jthread> callers;
        for (auto& result : turned_away) {
            callers.emplace_back([&] { result = run_coalesced(gate, pass, current, hook); });
        }
    }
    for (const auto& result : turned_away) {
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->detail, "current");
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    first.join();

    // Ten refusals during pass 1 cause exactly one extra pass. The hook fires once for each of the
    // two passes, and current runs once for each refused caller.
    EXPECT_EQ(passes.load(), 2);
    EXPECT_EQ(current_calls.load(), 10);
    EXPECT_EQ(hook_calls.load(), 2);
    ASSERT_TRUE(first_result.has_value());
    EXPECT_EQ(first_result->detail, "pass 2");

    // The gate is free again: the next call runs one pass of its own.
    EXPECT_TRUE(run_coalesced(gate, pass, current, hook).has_value());
    EXPECT_EQ(passes.load(), 3);
}

TEST(SyncGate, ErrorPassesSkipTheHookAndAThrowingPassFreesTheGate) {
    SyncGate gate;
    int hook_calls = 0;
    // The current callback returns an empty status that this test never inspects.
    const auto current = [] { return SyncResult(DeviceSyncStatus{}); };
    auto failed = run_coalesced(
        gate, [] { return SyncResult(std::unexpected(std::string("store error"))); }, current,
        [&](const DeviceSyncStatus&) { ++hook_calls; });
    EXPECT_EQ(failed.error(), "store error");
    EXPECT_EQ(hook_calls, 0);

    // The exception escapes run_coalesced, yet the next enter succeeds and finish returns false,
    // so the gate was released without another pass.
    EXPECT_THROW(run_coalesced(gate, []() -> SyncResult { throw std::runtime_error("boom"); }, current),
                 std::runtime_error);
    EXPECT_TRUE(gate.enter());
    EXPECT_FALSE(gate.finish());
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
