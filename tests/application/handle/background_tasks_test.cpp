/*
 * Exercises the background task set from a caller's point of view. The first test spawns short
 * jobs and a throwing one, waits until the set is idle, then blocks a long job on its stop token
 * and checks that stop_and_join wakes it quickly and that later spawns are refused. The second
 * test lets a job hold a shared reference to the set itself, so the set may be destroyed from
 * inside one of its own jobs.
 */
#include "application/handle/background_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace halvix::application::handle {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasks, RunsJobsAndStopsThemAtShutdown) {
    BackgroundTasks tasks;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tasks.spawn([&](std::stop_token) { ++finished; }));
    }
    // A job that throws must not keep the set busy: the idle wait and the zero running count below
    // still hold.
    ASSERT_TRUE(tasks.spawn([](std::stop_token) { throw std::runtime_error("swallowed"); }));
    ASSERT_TRUE(tasks.wait_idle(60s));
    EXPECT_EQ(finished.load(), 3);
    EXPECT_EQ(tasks.running(), 0U);

    // A long job ends when asked to stop.
    std::atomic<bool> saw_stop{false};
    ASSERT_TRUE(tasks.spawn([&](std::stop_token stop) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // The predicate never turns true, so this wait ends only when a stop is requested or after
        // 60 seconds.
        cv.wait_for(lock, stop, 60s, [] { return false; });
        saw_stop = stop.stop_requested();
    }));
    // The blocked job is still running, so a short idle wait must time out.
    EXPECT_FALSE(tasks.wait_idle(50ms));
    const auto began = std::chrono::steady_clock::now();
    tasks.stop_and_join();
    // Finishing well under the 60-second wait shows that stop_and_join woke the job through its
    // stop token.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_TRUE(saw_stop.load());
    EXPECT_FALSE(tasks.spawn([](std::stop_token) {}));  // refused once stopping
}

TEST(BackgroundTasks, AJobMayHoldTheLastReference) {
    auto tasks = std::make_shared<BackgroundTasks>();
    std::atomic<bool> ended{false};
    std::mutex m;
    std::condition_variable cv;
    // The job owns a copy of the shared pointer, so the set lives until the job drops it.
    ASSERT_TRUE(tasks->spawn([keep = tasks, &ended, &m, &cv](std::stop_token) mutable {
        keep.reset();  // may be the last reference: the set is then destroyed on this thread
        std::lock_guard lock(m);
        ended = true;
        cv.notify_all();
    }));
    // The test thread drops its own reference while the job may still run. The condition variable,
    // not a join, then tells it when the job has finished.
    tasks.reset();
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return ended.load(); }));
}

}  // namespace
}  // namespace halvix::application::handle
