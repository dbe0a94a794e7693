/*
 * Converts between SystemTime (a nanosecond system-clock instant) and Unix seconds or
 * milliseconds, RFC 3339 text and local strftime text, and offers a Clock that reads the system
 * clock. Conversions into SystemTime saturate or fail rather than overflow the 64-bit nanosecond
 * count. Formatting turns seconds into a day count and a second of the day, then into a calendar
 * date with civil_from_days; parsing reads fixed-width fields at a moving position and goes back
 * through days_from_civil. Formatted times are always UTC with a "+00:00" offset.
 */
#include "common/time.hpp"

#include <ctime>
#include <limits>
#include <optional>
#include <vector>

namespace halvix::common::time {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// A Clock whose now() is now_utc(); system_clock() hands out one static instance of it.
class SystemClock final : public Clock {
public:
    [[nodiscard]] SystemTime now() const override { return now_utc(); }
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months of the previous year, so a leap day falls at the end of
    // the counted year; civil_from_days undoes this shift.
    y -= m <= 2 ? 1 : 0;
    // Floor division for negative years, since C++ integer division truncates toward zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March (m - 3, or m + 9 for January and February); (153 * mp +
    // 2) / 5 is the number of days before month mp.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil, with the same floor division of negative counts.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Gives back the year taken from January and February.
    return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    // m must be 1 to 12; parse_rfc3339 checks the month before calling.
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Writes exactly `width` digits, zero-padded on the left; digits above the width are dropped, and
// width must not exceed 20. Example: 7 with width 2 gives "07".
void append_digits(std::string& out, std::uint64_t value, int width) {
    char buffer[20];
    for (int i = width - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(buffer, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" for whole seconds since the epoch; years 0 to 9999 only.
std::optional<std::string> format_date_time(std::int64_t seconds) {
    // Division truncates toward zero, so before the epoch the remainder is negative; the fix-up
    // turns it into a floor. Example: -1 gives days -1 and second_of_day 86399.
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t second_of_day = seconds % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        days -= 1;
    }
    const Civil date = civil_from_days(days);
    // A year outside 0 to 9999 does not fit the four-digit field.
    if (date.year < 0 || date.year > 9999) return std::nullopt;
    std::string out;
    out.reserve(40);
    append_digits(out, static_cast<std::uint64_t>(date.year), 4);
    out += '-';
    append_digits(out, date.month, 2);
    out += '-';
    append_digits(out, date.day, 2);
    out += 'T';
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
    return out;
}

// Reads exactly `count` decimal digits at `pos`.
std::optional<unsigned> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // Callers keep pos at most text.size(), so the subtraction cannot wrap; on any failure pos is
    // left unchanged.
    if (text.size() - pos < count) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos += count;
    return value;
}

std::unexpected<std::string> parse_error(std::string_view what) {
    return std::unexpected("invalid RFC 3339 date-time: " + std::string(what));
}

// On overflow the result clamps to the int64 extreme of the input's sign, so from_unix_seconds of
// the largest int64 gives the latest SystemTime.
SystemTime saturating_from(std::int64_t value, std::int64_t nanos_per_unit) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t nanos = 0;
    if (__builtin_mul_overflow(value, nanos_per_unit, &nanos)) nanos = value < 0 ? kMin : kMax;
    return SystemTime(nanoseconds(nanos));
}

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

SystemTime now_utc() {
    return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

SystemTime from_unix_seconds(std::int64_t seconds) { return saturating_from(seconds, kNanosPerSecond); }

SystemTime from_unix_millis(std::int64_t millis) { return saturating_from(millis, 1'000'000); }

// floor, not truncation: an instant 1 ns before the epoch gives -1, not 0.
std::int64_t unix_seconds(SystemTime t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string format_rfc3339(SystemTime t) {
    const std::int64_t seconds = unix_seconds(t);
    // The remainder has the sign of the count. Example: at -1 ns, seconds is -1 and the remainder
    // -1 becomes 999'999'999, the fraction past that floored second.
    std::int64_t nanos = t.time_since_epoch().count() % kNanosPerSecond;
    if (nanos < 0) nanos += kNanosPerSecond;  // 0 .. 999'999'999 after the floor
    // Every instant a SystemTime can hold lies between the years 1677 and 2262.
    std::string out = format_date_time(seconds).value_or(std::string());
    // No fraction when it is zero; otherwise the shortest of 3, 6 or 9 digits that is exact:
    // 500'000'000 gives ".500", 1'500'000 gives ".001500", 7 gives ".000000007".
    if (nanos != 0) {
        out += '.';
        if (nanos % 1'000'000 == 0) {
            append_digits(out, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
        } else if (nanos % 1'000 == 0) {
            append_digits(out, static_cast<std::uint64_t>(nanos / 1'000), 6);
        } else {
            append_digits(out, static_cast<std::uint64_t>(nanos), 9);
        }
    }
    out += "+00:00";
    return out;
}

// Takes raw seconds instead of a SystemTime, so any year from 0 to 9999 can be written, not only
// the years a SystemTime holds; none outside that range.
std::optional<std::string> format_rfc3339_unix_seconds(std::int64_t seconds) {
    auto text = format_date_time(seconds);
    if (!text) return std::nullopt;
    *text += "+00:00";
    return text;
}

// Requires the full layout: four-digit year, two-digit fields, a separator of "T", "t" or a space,
// an optional fraction, and a mandatory offset of "Z", "z" or ±HH:MM. Nothing may follow the
// offset.
std::expected<SystemTime, std::string> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    // field reads a fixed number of digits and advances pos; expect consumes one given character
    // or leaves pos unchanged.
    const auto field = [&](std::size_t count) { return read_digits(text, pos, count); };
    const auto expect = [&](char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };

    const auto year = field(4);
    if (!year || !expect('-')) return parse_error("expected a date of the form YYYY-MM-DD");
    const auto month = field(2);
    if (!month || !expect('-')) return parse_error("expected a date of the form YYYY-MM-DD");
    const auto day = field(2);
    if (!day) return parse_error("expected a date of the form YYYY-MM-DD");
    if (*month < 1 || *month > 12) return parse_error("month out of range");
    // The day limit depends on the year, so day 29 of month 2 is refused outside leap years.
    if (*day < 1 || *day > days_in_month(*year, *month)) return parse_error("day out of range");

    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
        return parse_error("expected \"T\" between date and time");
    }
    ++pos;

    const auto hour = field(2);
    if (!hour || !expect(':')) return parse_error("expected a time of the form HH:MM:SS");
    const auto minute = field(2);
    if (!minute || !expect(':')) return parse_error("expected a time of the form HH:MM:SS");
    const auto second = field(2);
    if (!second) return parse_error("expected a time of the form HH:MM:SS");
    if (*hour > 23) return parse_error("hour out of range");
    if (*minute > 59) return parse_error("minute out of range");
    if (*second > 60) return parse_error("second out of range");  // 60: a leap second

    std::int64_t nanos = 0;
    if (expect('.')) {
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are read but dropped, so the fraction is truncated, not
            // rounded.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return parse_error("expected digits after \".\"");
        // Scales to nanoseconds: ".5" becomes 500'000'000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    if (pos >= text.size()) return parse_error("missing time zone offset");
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const bool negative = text[pos] == '-';
        ++pos;
        const auto offset_hour = field(2);
        if (!offset_hour || !expect(':')) return parse_error("expected an offset of the form +HH:MM");
        const auto offset_minute = field(2);
        if (!offset_minute) return parse_error("expected an offset of the form +HH:MM");
        if (*offset_hour > 23 || *offset_minute > 59) return parse_error("offset out of range");
        // The offset is subtracted below to reach UTC: "+02:00" is 7200 seconds, so 02:00 at that
        // offset is 00:00 UTC.
        offset_seconds = (static_cast<std::int64_t>(*offset_hour) * 60 + *offset_minute) * 60;
        if (negative) offset_seconds = -offset_seconds;
    } else {
        return parse_error("invalid time zone offset");
    }
    if (pos != text.size()) return parse_error("unexpected text after the offset");

    // A leap second (":60") counts as the first second of the next minute.
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                                 static_cast<std::int64_t>(*hour) * 3600 + *minute * 60 + *second -
                                 offset_seconds;
    // The second count fits int64 for any four-digit year; only scaling it to nanoseconds and
    // adding the fraction can overflow, and both steps are checked.
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) ||
        __builtin_add_overflow(total, nanos, &total)) {
        return parse_error("date outside the supported range (years 1677 to 2262)");
    }
    return SystemTime(nanoseconds(total));
}

// Empty string when localtime_r fails, when the format yields no text, or when the text does not
// fit the largest buffer tried.
std::string format_local(SystemTime t, const char* strftime_format) {
    // The fraction of a second is dropped; unix_seconds floors.
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds(t));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    std::vector<char> buffer(128);
    // strftime returns 0 both for a too small buffer and for an empty result.
    while (buffer.size() <= 65536) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        const std::size_t written = std::strftime(buffer.data(), buffer.size(), strftime_format, &local);
#pragma GCC diagnostic pop
        if (written > 0) return std::string(buffer.data(), written);
        // Sizes tried are 128, 512, 2048, 8192 and 32768; strftime needs room for the terminating
        // null, so at most 32767 characters can be returned.
        buffer.resize(buffer.size() * 4);
    }
    return {};
}

}  // namespace halvix::common::time
