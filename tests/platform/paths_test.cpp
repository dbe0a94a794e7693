/*
 * Checks how paths are found. The home folder comes from HOME unless it is unset or empty, then
 * from the password database. An XDG folder is taken from its variable only when the value is
 * absolute, and otherwise from a fixed folder under home. System paths are re-rooted under a
 * nestable ScopedSystemRoot, and the running executable's path is resolved. Each case sets its
 * environment for one loop pass through ScopedEnv, and the unknown-user case runs under another
 * uid.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace paths = halvix::platform::paths;
namespace fs = std::filesystem;
using halvix::test_support::ScopedEnv;

namespace {

// Looks up the entry for the real uid. An empty path stands for no entry or no home directory, and
// the test then stops at its first assertion.
fs::path password_database_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

}  // namespace

TEST(Paths, HomeFromEnvironmentElsePasswordDatabase) {
    const fs::path from_database = password_database_home();
    ASSERT_FALSE(from_database.empty());
    struct Case {
        const char* name;
        std::optional<std::string> home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"HOME set", "/srv/halvix-home", "/srv/halvix-home"},
        {"HOME empty", "", from_database},
        {"HOME unset", std::nullopt, from_database},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets HOME for this pass only, or removes it when the case holds nullopt.
        ScopedEnv home("HOME", c.home);
        auto result = paths::home_dir();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
}

TEST(Paths, XdgFoldersMustBeAbsolute) {
    ScopedEnv home("HOME", "/home/halvix-user");
    struct Folder {
        const char* variable;
        std::function<std::expected<fs::path, std::string>()> get;
        fs::path fallback;
    };
    // All three getters follow one rule, so every folder meets every value: 3 × 5 = 15 cases. HOME
    // is fixed above so that each fallback is a known path.
    const std::vector<Folder> folders = {
        {"XDG_DATA_HOME", paths::data_dir, "/home/halvix-user/.local/share"},
        {"XDG_CONFIG_HOME", paths::config_dir, "/home/halvix-user/.config"},
        {"XDG_STATE_HOME", paths::log_base_dir, "/home/halvix-user/.local/state"},
    };
    struct Value {
        const char* name;
        std::optional<std::string> value;
        bool used;
    };
    // Only the value that starts with a slash is used. Relative, dot-relative and empty values all
    // fall back exactly as an unset variable does.
    const std::vector<Value> values = {
        {"absolute", "/var/halvix-xdg", true},
        {"relative", "relative/xdg", false},
        {"dot-relative", "./xdg", false},
        {"empty", "", false},
        {"unset", std::nullopt, false},
    };
    for (const auto& folder : folders) {
        for (const auto& value : values) {
            SCOPED_TRACE(std::string(folder.variable) + " " + value.name);
            ScopedEnv variable(folder.variable, value.value);
            auto result = folder.get();
            ASSERT_TRUE(result.has_value()) << result.error();
            // used is true only in the absolute case, so *value.value is never read when the value
            // is nullopt.
            EXPECT_EQ(*result, value.used ? fs::path(*value.value) : folder.fallback);
        }
    }
}

TEST(Paths, UnknownHomeIsAnError) {
    // Switching to another uid needs root, so without it the test is skipped rather than failed.
    if (!halvix::test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    const uid_t uid = halvix::test::unknown_uid();
    // A nonzero uid makes sure the child really stops running as root.
    ASSERT_NE(uid, 0u);
    // The lambda runs as the unknown user, and its return value comes back as rc. Each check
    // returns its own number, so a failure shows which check broke.
    const int rc = halvix::test::run_as_user(uid, uid, [] {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_STATE_HOME");
        if (paths::home_dir().has_value()) return 1;
        if (paths::data_dir().has_value()) return 2;
        if (paths::log_base_dir().has_value()) return 3;
        // An absolute XDG value needs no home.
        ::setenv("XDG_STATE_HOME", "/var/halvix-state", 1);
        auto state = paths::log_base_dir();
        if (!state || *state != fs::path("/var/halvix-state")) return 4;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Paths, SystemPathsFollowTheSystemRoot) {
    const std::string copilot = "/Library/Application Support/GitHubCopilot/managed-settings.json";
    // With no ScopedSystemRoot active the root is slash, and system_path returns its argument
    // unchanged.
    EXPECT_EQ(paths::system_root(), fs::path("/"));
    EXPECT_EQ(paths::system_path(copilot), fs::path(copilot));
    {
        paths::ScopedSystemRoot outer("/tmp/halvix-root-a");
        EXPECT_EQ(paths::system_path(copilot),
                  fs::path("/tmp/halvix-root-a/Library/Application Support/GitHubCopilot/managed-settings.json"));
        {
            // Roots nest. The inner root replaces the outer one for its scope, and the outer root
            // returns when that scope ends, as the check after the block shows.
            paths::ScopedSystemRoot inner("/tmp/halvix-root-b");
            EXPECT_EQ(paths::system_path("/Library/Managed Preferences/com.github.copilot.plist"),
                      fs::path("/tmp/halvix-root-b/Library/Managed Preferences/com.github.copilot.plist"));
        }
        EXPECT_EQ(paths::system_root(), fs::path("/tmp/halvix-root-a"));
    }
    EXPECT_EQ(paths::system_root(), fs::path("/"));
    EXPECT_EQ(paths::system_path(copilot), fs::path(copilot));
}

TEST(Paths, ExecutablePathIsThisProgram) {
    auto result = paths::executable_path();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->is_absolute());
    // test_platform is the name this test binary must have. Equivalence with /proc/self/exe ties
    // the result to the running process.
    EXPECT_EQ(result->filename(), "test_platform");
    EXPECT_TRUE(fs::equivalent(*result, "/proc/self/exe"));
}
