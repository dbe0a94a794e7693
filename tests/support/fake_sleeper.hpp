#pragma once
// A sleeper on a fake clock, for tests of background loops: a sleeping thread
// wakes only when the test moves the clock past its deadline (or stops it).
//
//   halvix::test::FakeSleeper sleeper;
//   std::jthread loop([&](std::stop_token st) { scheduler(app, st, {hooks, &sleeper}); });
//   sleeper.wait_for_sleeps(1);          // the loop ran and now sleeps
//   sleeper.advance(std::chrono::seconds(300));
//   sleeper.wait_for_sleeps(2);          // it woke, ran again and sleeps again
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/sleeper.hpp"

namespace halvix::test {

class FakeSleeper final : public common::sleeper::Sleeper {
public:
    bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) const override;

    // Moves the fake clock; sleepers whose deadline passed wake up.
    void advance(std::chrono::nanoseconds by);
    // Time passed on the fake clock since construction.
    [[nodiscard]] std::chrono::nanoseconds now() const;
    // Waits until `count` sleeps have begun in all (the last of them may still
    // be waiting); false after `timeout` of real time.
    bool wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The durations asked for, in order.
    [[nodiscard]] std::vector<std::chrono::nanoseconds> requested() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::chrono::nanoseconds now_{0};
    mutable std::vector<std::chrono::nanoseconds> requested_;
};

}  // namespace halvix::test
