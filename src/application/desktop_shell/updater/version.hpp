#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::application::desktop_shell::updater {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
    std::string build;                    // ignored by the order
};

// Parses a version; one leading "v" is allowed ("v1.2.3"). Numbers have no
// leading zeros, identifiers are [0-9A-Za-z-] and not empty.
std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence: numbers first, then a pre-release below its release, then the
// pre-release identifiers one by one (numeric below alphanumeric, numbers by value,
// text by ASCII order, a shorter list first when all before are equal). Build
// metadata does not count.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace halvix::application::desktop_shell::updater
