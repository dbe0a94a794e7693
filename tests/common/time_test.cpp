/*
 * Tests the time helpers: writing and reading RFC 3339 text for nanosecond SystemTime values,
 * writing whole seconds over a wider range of years, Unix second and millisecond conversion, the
 * Clock interface with its fake and system forms, and formatting in the local zone. Most cases
 * build instants through at(), so expected values are given as whole seconds plus a signed
 * nanosecond offset. The local-zone test changes the process's TZ variable through a scoped guard,
 * so anything that reads the local zone while that test runs sees the changed zone.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace halvix::common::time {
namespace {

using std::chrono::nanoseconds;

// A negative nanos moves the instant below whole seconds, so at(0, -1) is one nanosecond before
// the epoch.
SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
    return from_unix_seconds(seconds) + nanoseconds(nanos);
}

struct FormatCase {
    std::int64_t seconds;
    std::int64_t nanos;
    const char* text;
};

// A zero fraction is omitted, and any other fraction is padded to 3, 6 or 9 digits, the fewest
// that hold it: 120 ms prints as .120, 123456 us as .123456, and 123456700 ns needs all nine.
// Negative instants print the floored second with a positive fraction, so -1 s plus 999 ms gives
// 23:59:59.999.
TEST(TimeFormat, WritesUtcWithOnlyTheFractionNeeded) {
    const FormatCase cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1767323045, 0, "2026-01-02T03:04:05+00:00"},
        {1767323045, 120'000'000, "2026-01-02T03:04:05.120+00:00"},
        {1767323045, 100'000'000, "2026-01-02T03:04:05.100+00:00"},
        {1767323045, 1'000'000, "2026-01-02T03:04:05.001+00:00"},
        {1767323045, 123'456'000, "2026-01-02T03:04:05.123456+00:00"},
        {1767323045, 1'000, "2026-01-02T03:04:05.000001+00:00"},
        {1767323045, 1, "2026-01-02T03:04:05.000000001+00:00"},
        {1767323045, 123'456'700, "2026-01-02T03:04:05.123456700+00:00"},
        {1767323045, 999'999'999, "2026-01-02T03:04:05.999999999+00:00"},
        {1709208000, 0, "2024-02-29T12:00:00+00:00"},       // leap day
        {951782400, 0, "2000-02-29T00:00:00+00:00"},        // leap day of a 400th year
        {-1, 0, "1969-12-31T23:59:59+00:00"},               // before 1970
        {-1, 999'000'000, "1969-12-31T23:59:59.999+00:00"},
        {-14182940, 0, "1969-07-20T20:17:40+00:00"},
        {0, -1, "1969-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(at(c.seconds, c.nanos)), c.text) << c.seconds << " s " << c.nanos << " ns";
    }
}

TEST(TimeFormat, CoversTheWholeRangeOfSystemTime) {
    // SystemTime holds signed 64-bit nanoseconds, so its limits lie 9223372036.854775807 s after
    // the epoch and 9223372036.854775808 s before it.
    EXPECT_EQ(format_rfc3339(SystemTime::max()), "2262-04-11T23:47:16.854775807+00:00");
    EXPECT_EQ(format_rfc3339(SystemTime::min()), "1677-09-21T00:12:43.145224192+00:00");
}

// Whole seconds reach past the nanosecond range up to four-digit years. Anything outside that
// range gives nullopt, including both int64 extremes.
TEST(TimeFormat, WholeUnixSecondsCoverYearsZeroToNineThousandNineHundredNinetyNine) {
    EXPECT_EQ(format_rfc3339_unix_seconds(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(format_rfc3339_unix_seconds(253402300799), "9999-12-31T23:59:59+00:00");
    EXPECT_EQ(format_rfc3339_unix_seconds(-62167219200), "0000-01-01T00:00:00+00:00");
    // Floor division is needed here, because -86401 falls in day -2 at second 86399, while
    // truncating division would give day -1 with a negative remainder.
    EXPECT_EQ(format_rfc3339_unix_seconds(-86401), "1969-12-30T23:59:59+00:00");
    EXPECT_EQ(format_rfc3339_unix_seconds(253402300800), std::nullopt);
    EXPECT_EQ(format_rfc3339_unix_seconds(-62167219201), std::nullopt);
    EXPECT_EQ(format_rfc3339_unix_seconds(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(format_rfc3339_unix_seconds(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

struct ParseCase {
    const char* text;
    std::int64_t seconds;
    std::int64_t nanos;
};

// The offset is subtracted to reach UTC, so 12:04:05+09:00 is 03:04:05Z. Fraction digits past the
// ninth are dropped, and second 60 reads as the next minute's first second.
TEST(TimeParse, ReadsAnyOffsetAndFraction) {
    const ParseCase cases[] = {
        {"2026-01-02T03:04:05+00:00", 1767323045, 0},
        {"2026-01-02T03:04:05Z", 1767323045, 0},
        {"2026-01-02t03:04:05z", 1767323045, 0},
        {"2026-01-02 03:04:05Z", 1767323045, 0},
        {"2026-01-02T03:04:05-00:00", 1767323045, 0},
        {"2026-01-02T12:04:05+09:00", 1767323045, 0},
        {"2026-01-01T21:34:05-05:30", 1767323045, 0},
        {"2026-01-02T03:04:05.1Z", 1767323045, 100'000'000},
        {"2026-01-02T03:04:05.120+00:00", 1767323045, 120'000'000},
        {"2026-01-02T03:04:05.000001Z", 1767323045, 1'000},
        {"2026-01-02T03:04:05.000000001Z", 1767323045, 1},
        {"2026-01-02T03:04:05.1234567891234Z", 1767323045, 123'456'789},  // truncated, not rounded
        {"2026-01-02T03:04:05.9999999999Z", 1767323045, 999'999'999},
        {"2024-02-29T12:00:00Z", 1709208000, 0},
        {"2000-02-29T00:00:00Z", 951782400, 0},
        {"1969-12-31T23:59:59.999Z", -1, 999'000'000},
        {"1969-07-20T20:17:40Z", -14182940, 0},
        {"1970-01-01T00:00:00+23:59", -86340, 0},
        {"1970-01-01T00:00:00-23:59", 86340, 0},
        {"2016-12-31T23:59:60Z", 1483228800, 0},  // a leap second is the next minute's first
        {"2262-04-11T23:47:16.854775807Z", 9223372036, 854'775'807},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        // ASSERT ends the test on a refusal, so *parsed below is never applied to an error.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, at(c.seconds, c.nanos)) << c.text;
    }
}

// Each refusal carries the same error prefix. Years that the whole-second writer accepts still
// fail here once they fall outside SystemTime.
TEST(TimeParse, RefusesMalformedAndOutOfRangeText) {
    const char* const cases[] = {
        "",
        "2026-01-02",
        "2026-01-02T03:04",
        "2026-01-02T03:04:05",           // no offset
        "2026-01-02T03:04:05+0900",      // offset without colon
        "2026-01-02T03:04:05+09",
        "2026-01-02T03:04:05+24:00",
        "2026-01-02T03:04:05+09:60",
        "2026-01-02T03:04:05 Z",
        "2026-01-02T03:04:05.Z",         // fraction without digits
        "2026-01-02T03:04:05,5Z",
        "2026-01-02T03:04:05Zjunk",
        "2026-01-02X03:04:05Z",
        "26-01-02T03:04:05Z",
        "+2026-01-02T03:04:05Z",
        "2026-1-02T03:04:05Z",
        "2026-00-02T03:04:05Z",
        "2026-13-02T03:04:05Z",
        "2026-01-00T03:04:05Z",
        "2026-01-32T03:04:05Z",
        "2026-04-31T03:04:05Z",
        "2025-02-29T00:00:00Z",          // not a leap year
        "1900-02-29T00:00:00Z",          // century, not a leap year
        "2026-01-02T24:00:00Z",
        "2026-01-02T23:60:00Z",
        "2026-01-02T23:59:61Z",
        "2026-01-02T03:04:05\xEF\xBC\xBA",  // full-width Z
        "2026-01-02T03:04:05Z\n",
        "2262-04-11T23:47:16.854775808Z",   // one nanosecond beyond SystemTime
        "9999-12-31T23:59:59Z",
        "0000-01-01T00:00:00Z",
    };
    for (const char* text : cases) {
        const auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed.has_value()) << "accepted: " << text;
        EXPECT_TRUE(parsed.error().starts_with("invalid RFC 3339 date-time: ")) << parsed.error();
    }
}

// Errors name the failing field, and the input is not echoed: the error for an arbitrary token
// holds no part of it.
TEST(TimeParse, ErrorTextsSayWhatIsWrongWithoutRepeatingTheInput) {
    EXPECT_EQ(parse_rfc3339("2025-02-29T00:00:00Z").error(), "invalid RFC 3339 date-time: day out of range");
    EXPECT_EQ(parse_rfc3339("2025-13-01T00:00:00Z").error(), "invalid RFC 3339 date-time: month out of range");
    EXPECT_EQ(parse_rfc3339("2025-01-01T00:00:00").error(),
              "invalid RFC 3339 date-time: missing time zone offset");
    const auto secretish = parse_rfc3339("s3cr3t-token-value");
    ASSERT_FALSE(secretish.has_value());
    EXPECT_EQ(secretish.error().find("s3cr3t"), std::string::npos);
}

TEST(TimeParse, RoundTripsWhatTheWriterWrites) {
    for (const std::int64_t nanos : {0LL, 1LL, 1'000LL, 120'000'000LL, 999'999'999LL}) {
        for (const std::int64_t seconds : {-86'400'000LL, -1LL, 0LL, 1'709'208'000LL, 4'102'444'800LL}) {
            const SystemTime t = at(seconds, nanos);
            EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t) << format_rfc3339(t);
        }
    }
}

TEST(TimeUnix, ConvertsWithFloorAndClampsBeyondTheRange) {
    EXPECT_EQ(unix_seconds(at(5, 999'999'999)), 5);
    EXPECT_EQ(unix_seconds(at(0, -1)), -1);
    EXPECT_EQ(unix_millis(at(0, -1)), -1);
    EXPECT_EQ(unix_millis(at(-2, 999'999)), -2000);
    EXPECT_EQ(unix_millis(at(1, 2'500'000)), 1002);
    EXPECT_EQ(from_unix_millis(-1), at(0, -1'000'000));
    EXPECT_EQ(from_unix_millis(1767323045120), at(1767323045, 120'000'000));
    EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::max()), SystemTime::max());
    EXPECT_EQ(from_unix_seconds(std::numeric_limits<std::int64_t>::min()), SystemTime::min());
    EXPECT_EQ(from_unix_millis(std::numeric_limits<std::int64_t>::max()), SystemTime::max());
}

// Reading through the base Clock reference shows that now() dispatches to the fake, which changes
// only on advance() or set(), and set() may move it backward.
TEST(TimeClock, FakeClockMovesOnlyWhenTold) {
    FakeClock clock(at(100));
    const Clock& c = clock;
    EXPECT_EQ(c.now(), at(100));
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(c.now(), at(105));
    clock.set(at(7));
    EXPECT_EQ(c.now(), at(7));
}

// The reading must fall between two direct system_clock readings taken around it, while now_utc()
// is only bounded to at most an hour past it.
TEST(TimeClock, SystemClockIsTheWallClock) {
    const auto before = std::chrono::system_clock::now();
    const SystemTime now = system_clock().now();
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(now, std::chrono::time_point_cast<nanoseconds>(before));
    EXPECT_LE(now, std::chrono::time_point_cast<nanoseconds>(after));
    EXPECT_LE(now_utc() - now, std::chrono::hours(1));
}

// Runs the body with the process's time zone set to `zone`, restoring it after.
class LocalZone {
public:
    // Records whether TZ was set at all, since an unset TZ is restored differently from a set one.
    // tzset() makes the C library reread the variable.
    explicit LocalZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        had_ = std::getenv("TZ") != nullptr;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::string saved_;
    bool had_ = false;
};

// POSIX TZ strings give the offset west of UTC, so JST-9 is nine hours ahead and EST5 five behind.
// The .999 fraction is cut, not rounded, to 05. The 3000-byte format comes back whole, so the
// output is not limited to a small fixed buffer.
TEST(TimeLocal, FormatsInTheLocalZone) {
    const SystemTime t = at(1767323045, 999'000'000);  // 2026-01-02T03:04:05.999Z
    {
        LocalZone zone("UTC0");
        EXPECT_EQ(format_local(t, "%Y%m%d-%H%M%S"), "20260102-030405");
    }
    {
        LocalZone zone("JST-9");
        EXPECT_EQ(format_local(t, "%Y%m%d-%H%M%S"), "20260102-120405");
        EXPECT_EQ(format_local(at(-1), "%Y-%m-%d %H:%M:%S"), "1970-01-01 08:59:59");
    }
    {
        LocalZone zone("EST5");
        EXPECT_EQ(format_local(t, "%Y%m%d-%H%M%S"), "20260101-220405");
    }
    EXPECT_EQ(format_local(t, ""), "");
    const std::string long_format(3000, 'x');
    EXPECT_EQ(format_local(t, long_format.c_str()), long_format);
}

}  // namespace
}  // namespace halvix::common::time
