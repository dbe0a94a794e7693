#pragma once
// Waiting for a while in a background loop, so that tests can replace the wait
// (and with it the passing of time) by a fake one.
#include <chrono>
#include <stop_token>

namespace halvix::common::sleeper {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Waits `duration`, or less when `stop` is requested meanwhile. True when
    // the whole time passed, false when the wait ended early because of `stop`.
    virtual bool sleep_for(std::chrono::nanoseconds duration, const std::stop_token& stop) const = 0;
};

// Waits on a condition variable tied to the stop token (steady clock).
const Sleeper& real_sleeper();

}  // namespace halvix::common::sleeper
