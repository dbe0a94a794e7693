/*
 * Parses semantic-version text into a Version and orders two versions by precedence. parse_version
 * strips one leading 'v', then peels off build metadata after the first '+', then the pre-release
 * after the first '-', and finally requires exactly three numeric core parts. The file-local
 * helpers check digits, identifiers and dot splits for both steps. compare walks major, minor and
 * patch, then the pre-release identifiers, and never looks at build.
 */
#include "application/desktop_shell/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace halvix::application::desktop_shell::updater {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Always yields at least one part: "" gives one empty part and "1..2" gives ["1", "", "2"], so
// empty identifiers reach the callers' checks and are rejected there.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    // A lone "0" passes but "01" fails; a value beyond 64 bits fails through from_chars's
    // out-of-range error.
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
    return error == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    const std::string error = "not a semantic version";
    if (text.starts_with('v')) text.remove_prefix(1);
    Version version;
    // Build is cut off first, so a '-' inside it ("1.2.3+x-y") is not taken for a pre-release;
    // "1.2.3-rc.1+b.5" gives build "b.5" and leaves "1.2.3-rc.1".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const std::string_view build = text.substr(plus + 1);
        for (const auto part : split_dots(build)) {
            if (!is_identifier(part)) return std::unexpected(error);
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first '-' splits, since identifiers may themselves hold '-': "1.2.3-a-b.2" has
    // pre-release ["a-b", "2"]. Numeric identifiers with a leading zero are rejected.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto part : split_dots(text.substr(dash + 1))) {
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part.front() == '0')) {
                return std::unexpected(error);
            }
            version.prerelease.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3 || !parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
        !parse_number(core[2], version.patch)) {
        return std::unexpected(error);
    }
    return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.prerelease.empty() || b.prerelease.empty()) {
        // A release ranks above any of its pre-releases.
        return b.prerelease.size() == 0 ? (a.prerelease.empty() ? std::strong_ordering::equal : std::strong_ordering::less)
                                        : std::strong_ordering::greater;
    }
    // Both lists are non-empty here. rc.1 against rc.1.x ties on "rc" and "1", so the shorter list
    // ranks lower; rc.2 against rc.10 compares "2" with "10" by length first, so rc.2 < rc.10.
    const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.prerelease[i];
        const std::string& y = b.prerelease[i];
        const bool x_num = is_digits(x);
        const bool y_num = is_digits(y);
        if (x_num && y_num) {
            if (x.size() != y.size()) return x.size() <=> y.size();  // no leading zeros: longer is larger
            if (auto c = x <=> y; c != 0) return c;
        } else if (x_num != y_num) {
            return x_num ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace halvix::application::desktop_shell::updater
