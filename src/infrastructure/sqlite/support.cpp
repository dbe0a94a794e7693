#include "infrastructure/sqlite/support.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stdexcept>

#include <fmt/core.h>

namespace halvix::infrastructure::sqlite::detail {
namespace {

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const std::int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t seconds = floor_div(nanos, 1'000'000'000);
    const auto fraction = static_cast<std::int64_t>(nanos - seconds * 1'000'000'000);
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                   second_of_day / 3600, second_of_day % 3600 / 60, second_of_day % 60);
    if (fraction != 0) {
        if (fraction % 1'000'000 == 0) {
            text += fmt::format(".{:03}", fraction / 1'000'000);
        } else if (fraction % 1'000 == 0) {
            text += fmt::format(".{:06}", fraction / 1'000);
        } else {
            text += fmt::format(".{:09}", fraction);
        }
    }
    text += "+00:00";
    return text;
}

std::int64_t now_unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string random_hex_128() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("random generator unavailable");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string text;
    text.reserve(32);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0f]);
    }
    return text;
}

std::optional<std::string> format_unix_seconds(std::int64_t seconds) {
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t second_of_day = (seconds % 86400 + 86400) % 86400;
    const CivilDate date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", date.year, date.month, date.day,
                       second_of_day / 3600, second_of_day % 3600 / 60, second_of_day % 60);
}

}  // namespace halvix::infrastructure::sqlite::detail
