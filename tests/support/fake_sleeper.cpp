/*
 * Sleeps on a fake clock: each sleep_for records its duration and blocks until advance() moves the
 * shared clock past its deadline or stop is requested, while wait_for_sleeps lets a test block, in
 * real time, until enough sleeps have begun.
 */
#include "support/fake_sleeper.hpp"

namespace halvix::test {

bool FakeSleeper::sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) const {
    std::unique_lock lock(mutex_);
    const auto deadline = now_ + duration;
    requested_.push_back(duration);
    // Wakes wait_for_sleeps, so a test sees this sleep begin before the clock moves.
    changed_.notify_all();
    // True once the fake clock reaches the deadline, false if stop comes first; a zero duration
    // returns true at once because the deadline equals now_.
    return changed_.wait(lock, stop, [&] { return now_ >= deadline; });
}

void FakeSleeper::advance(std::chrono::nanoseconds by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
    changed_.notify_all();
}

std::chrono::nanoseconds FakeSleeper::now() const {
    const std::lock_guard lock(mutex_);
    return now_;
}

bool FakeSleeper::wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requested_.size() >= count; });
}

std::vector<std::chrono::nanoseconds> FakeSleeper::requested() const {
    const std::lock_guard lock(mutex_);
    return requested_;
}

}  // namespace halvix::test
