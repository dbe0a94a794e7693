/*
 * Provides the real Sleeper: a wait on a local condition variable that ends at a steady-clock
 * deadline or at a stop request, handed out as one function-local static instance.
 */
#include "common/sleeper.hpp"

#include <condition_variable>
#include <mutex>

namespace halvix::common::sleeper {

namespace {

class RealSleeper final : public Sleeper {
public:
    bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) const override {
        // Nothing notifies these; only a stop request wakes the wait early.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + duration;
        // The predicate is only the stop request: spurious wake-ups wait again.
        return !woken.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

const Sleeper& real_sleeper() {
    static const RealSleeper sleeper;
    return sleeper;
}

}  // namespace halvix::common::sleeper
