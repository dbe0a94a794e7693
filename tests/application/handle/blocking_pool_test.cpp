// The blocking pool: results, failures as texts, cancellation at shutdown, and
// jobs that really run side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/handle/blocking_pool.hpp"

namespace halvix::application::handle {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, ResultsAndFailures) {
    BlockingPool pool(2);
    EXPECT_EQ(pool.run([] { return 42; }), 42);
    EXPECT_EQ(pool.run([] { return std::string("text"); }), "text");
    EXPECT_TRUE(pool.run([] {}).has_value());
    EXPECT_EQ(pool.run([]() -> int { throw std::runtime_error("disk on fire"); }).error(),
              "background task failed: disk on fire");
    EXPECT_EQ(pool.run([]() -> int { throw 7; }).error(), "background task failed: unknown error");
    // A job's own expected error is its result, not a pool failure.
    auto inner = pool.run([] { return std::expected<int, std::string>(std::unexpected("no")); });
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->error(), "no");
}

TEST(BlockingPool, JobsRunSideBySideUpToTheLimit) {
    BlockingPool pool(3);
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    int most = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            auto r = pool.run([&] {
                std::unique_lock lock(mutex);
                most = std::max(most, ++inside);
                cv.notify_all();
                // Every job waits until all three are inside: only side by side can they finish.
                const bool all = cv.wait_for(lock, 60s, [&] { return most == 3; });
                --inside;
                return all;
            });
            EXPECT_EQ(r, true);
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(most, 3);
    EXPECT_LE(pool.threads(), 3u);
}

TEST(BlockingPool, ShutdownCancelsQueuedJobsAndRefusesNewOnes) {
    BlockingPool pool(1);
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread first([&] {
        EXPECT_EQ(pool.run([&] {
            started.set_value();
            released.wait();
            return 1;
        }),
                  1);
    });
    started.get_future().wait();
    std::atomic<bool> ran{false};
    std::expected<int, std::string> queued_result = 0;
    std::thread second([&] { queued_result = pool.run([&] { ran = true; return 2; }); });
    std::this_thread::sleep_for(50ms);  // let the second job queue behind the first
    std::thread stopper([&] { pool.shutdown(); });
    std::this_thread::sleep_for(50ms);
    release.set_value();
    stopper.join();
    first.join();
    second.join();
    // Either it was queued and cancelled, or it had not been handed over yet and was refused.
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(queued_result.error(), kBlockingTaskCancelled);
    EXPECT_EQ(pool.run([] { return 3; }).error(), kBlockingTaskCancelled);
}

}  // namespace
}  // namespace halvix::application::handle
