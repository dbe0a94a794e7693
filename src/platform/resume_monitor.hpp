#pragma once
// Noticing that the machine woke from sleep.
//
// The first choice is logind: its signal PrepareForSleep(false) on the system
// bus (org.freedesktop.login1.Manager on /org/freedesktop/login1, from the bus
// name org.freedesktop.login1 only). GIO is loaded by `load` (the desktop
// application's start, on its main thread) or when the watch starts, so the
// command-line modes never map GLib. When no system bus answers, or logind is
// not on it, or the bus goes away, a resume shows as the wall clock having run
// ahead of the monotonic clock (which stands still while the machine sleeps).
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/sleeper.hpp"

namespace halvix::platform::resume {

inline constexpr std::chrono::seconds kDefaultPollPeriod{10};
inline constexpr std::chrono::seconds kDefaultJumpThreshold{30};

// Loads GIO and sets up GLib's types for its D-Bus client
// (platform/glib_types.hpp) on the calling thread, unless that was done.
std::expected<void, std::string> load();

// One reading of both clocks, each as time since its own epoch.
struct ClockReading {
    std::chrono::nanoseconds wall{};
    std::chrono::nanoseconds monotonic{};
};
using ReadClocks = std::function<ClockReading()>;

// std::chrono::system_clock and std::chrono::steady_clock (CLOCK_MONOTONIC).
ClockReading read_system_clocks();

// Compares successive readings: a resume is a wall-clock advance that exceeds
// the monotonic advance by more than the threshold. Backward steps of the wall
// clock are ignored.
class ClockJumpDetector {
public:
    explicit ClockJumpDetector(std::chrono::nanoseconds threshold = kDefaultJumpThreshold) : threshold_(threshold) {}
    // True when the machine slept since the previous reading (never for the first).
    bool observe(const ClockReading& reading);

private:
    std::chrono::nanoseconds threshold_;
    std::optional<ClockReading> last_;
};

// Reads the clocks every `poll` (through the sleeper) until `stop`, calling
// `on_resume` after every detected jump.
void watch_clock_jumps(const std::stop_token& stop, const std::function<void()>& on_resume, const ReadClocks& clocks,
                       const common::sleeper::Sleeper& sleeper, std::chrono::nanoseconds poll,
                       std::chrono::nanoseconds threshold);

// Listens for PrepareForSleep(false) until `stop`, calling `on_resume` for each.
// Returns at once with an error when GIO cannot be loaded, no system bus
// answers or logind is not on it; later, with an error when the bus connection
// closes; with success when stopped.
std::expected<void, std::string> watch_logind(const std::stop_token& stop, const std::function<void()>& on_resume);

struct WatchOptions {
    const common::sleeper::Sleeper* sleeper = nullptr;  // the real one when null
    ReadClocks clocks;                                   // read_system_clocks when empty
    std::chrono::nanoseconds poll = kDefaultPollPeriod;
    std::chrono::nanoseconds threshold = kDefaultJumpThreshold;
    // Told why logind is not used (once, before the clock comparison starts).
    std::function<void(std::string_view reason)> on_fallback;
    // The logind watch; watch_logind when empty (tests replace it).
    std::function<std::expected<void, std::string>(const std::stop_token&, const std::function<void()>&)> logind;
};

// logind while it answers, then the clock comparison until `stop`.
void watch_for_resume(const std::stop_token& stop, const std::function<void()>& on_resume,
                      const WatchOptions& options = {});

}  // namespace halvix::platform::resume
