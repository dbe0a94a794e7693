/*
 * Checks the updater's version parsing and ordering: versions listed from lowest to highest must
 * compare exactly as their positions do, build metadata and one leading lowercase "v" are ignored,
 * and malformed text parses to an empty result.
 */
#include "application/desktop_shell/updater/version.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using halvix::application::desktop_shell::updater::compare;
using halvix::application::desktop_shell::updater::parse_version;

namespace {

TEST(UpdaterVersion, FollowsSemanticVersionPrecedence) {
    // Each is lower than the next.
    const std::vector<std::string> ordered = {
        "0.4.9",         "0.4.21-alpha",      "0.4.21-alpha.1", "0.4.21-alpha.beta", "0.4.21-beta",
        "0.4.21-beta.2", "0.4.21-beta.11",    "0.4.21-rc.1",    "0.4.21",            "0.4.22",
        "0.10.0",        "1.0.0",             "10.0.0",         "18446744073709551615.0.0",
    };
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        // Every pair is compared, including each version with itself, so equality and both
        // directions are checked. For example, "0.4.21-alpha" (position 1) must sort below
        // "0.4.21" (position 8).
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            const auto a = parse_version(ordered[i]);
            const auto b = parse_version(ordered[j]);
            ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[j];
            // Comparing two size_t positions with <=> yields a std::strong_ordering, which is the
            // type compare's result is checked against.
            EXPECT_EQ(compare(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
        }
    }
}

TEST(UpdaterVersion, BuildMetadataAndALeadingVDoNotCount) {
    EXPECT_EQ(compare(*parse_version("v1.2.3+build.5"), *parse_version("1.2.3")), std::strong_ordering::equal);
    EXPECT_EQ(compare(*parse_version("1.2.3-rc.1+x"), *parse_version("1.2.3-rc.1+y")), std::strong_ordering::equal);
}

TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
    // The major version "18446744073709551616" is one more than the last version the ordering test
    // accepts, so it must be refused.
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3-01",
                             "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", "-1.2.3", "1.2.x", " 1.2.3", "V1.2.3", "vv1.2.3",
                             "18446744073709551616.0.0", "latest"}) {
        EXPECT_FALSE(parse_version(text)) << text;
    }
}

}  // namespace
