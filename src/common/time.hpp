#pragma once
// Time helpers: UTC now, local time, RFC 3339 text and an injectable clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::common::time {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A source of the current time. Code that reads the clock takes a `const Clock&`
// so tests can pass a `FakeClock`.
class Clock {
public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual SystemTime now() const = 0;
};

// The real wall clock.
const Clock& system_clock();

// A clock that only moves when told to.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SystemTime start) : now_(start) {}
    [[nodiscard]] SystemTime now() const override { return now_; }
    void set(SystemTime t) { now_ = t; }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

private:
    SystemTime now_;
};

SystemTime now_utc();

// Instants beyond what a SystemTime holds (about the years 1677 to 2262) are
// clamped to its smallest or largest value.
SystemTime from_unix_seconds(std::int64_t seconds);
SystemTime from_unix_millis(std::int64_t millis);
std::int64_t unix_seconds(SystemTime t);  // floor
std::int64_t unix_millis(SystemTime t);   // floor

// RFC 3339 in UTC with the offset "+00:00" and fractional seconds only as far
// as needed: none, 3, 6 or 9 digits. Example: 2026-01-02T03:04:05.120+00:00.
std::string format_rfc3339(SystemTime t);

// Whole Unix seconds as RFC 3339 in UTC ("+00:00", no fraction). Unlike a
// SystemTime this covers every date of the years 0000 to 9999; outside them
// there is no RFC 3339 text and the result is none.
std::optional<std::string> format_rfc3339_unix_seconds(std::int64_t seconds);

// Reads RFC 3339 date-time text with any offset ("Z", "z", "+hh:mm", "-hh:mm"),
// either "T", "t" or a space between date and time, and up to 9 fractional digits
// (more are truncated). Checks every field's range, leap days included; a leap
// second (":60") counts as the first second of the next minute. Instants outside
// what a SystemTime holds are refused. Returns the instant, or an error text that
// does not repeat the input.
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text);

// The time formatted in the local time zone with strftime conversions,
// e.g. format_local(t, "%Y%m%d-%H%M%S").
std::string format_local(SystemTime t, const char* strftime_format);

}  // namespace halvix::common::time
