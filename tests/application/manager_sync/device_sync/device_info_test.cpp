// This machine's description for the manager, and the Copilot policy a sync keeps.
#include <gtest/gtest.h>

#include "application/manager_sync/device_sync/attempt.hpp"
#include "application/manager_sync/device_sync/bodies.hpp"
#include "application/manager_sync/machine_id.hpp"
#include "platform/paths.hpp"
#include "../../tool_config/test_support.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

using common::json::Json;

// The parser takes the last VERSION_ID assignment and strips one layer of single or double quotes
// plus surrounding white space. It replaces invalid UTF-8 with U+FFFD and keeps the first 64
// characters. It falls back to "unknown" when the text, key or value is missing or blank.
// Commented-out lines and keys that merely contain VERSION_ID never match.
TEST(DeviceInfo, OsVersionComesFromVersionIdOfOsRelease) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::string expected;
    };
    // Seventy '1's exceed the 64-character limit. In the last case, 63 '1's plus two three-byte
    // characters cut to the 63 digits and one whole character, which is 64 characters.
    const std::string seventy(70, '1');
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "unknown"},
        {"no VERSION_ID", "NAME=\"Debian GNU/Linux\"\nVERSION_CODENAME=trixie\n", "unknown"},
        {"double quotes", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
        {"unquoted", "VERSION_ID=22.04\n", "22.04"},
        {"single quotes", "VERSION_ID='40'\r\n", "40"},
        {"white space only", "VERSION_ID=\"  \t\"\n", "unknown"},
        {"empty", "VERSION_ID=\n", "unknown"},
        {"trimmed", "VERSION_ID=\" 12.5 \"\n", "12.5"},
        {"commented out", "# VERSION_ID=9\n", "unknown"},
        {"a later assignment wins", "VERSION_ID=11\nVERSION_ID=12\n", "12"},
        {"a similar key is not it", "VERSION_IDS=3\nXVERSION_ID=4\n", "unknown"},
        {"invalid UTF-8 replaced", "VERSION_ID=\"1\xff\"\n", "1\xef\xbf\xbd"},
        {"first 64 characters", "VERSION_ID=" + seventy + "\n", std::string(64, '1')},
        {"64 characters, not bytes", "VERSION_ID=" + std::string(70, 'a') + "\n", std::string(64, 'a')},
        {"cut by characters", "VERSION_ID=" + std::string(63, '1') + "版版\n", std::string(63, '1') + "版"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os_version_from_os_release(c.text), c.expected);
    }
}

// ScopedSystemRoot redirects the /etc reads into the temp directory. The name comes from
// PRETTY_HOSTNAME in machine-info and the OS version from os-release. The platform is expected to
// be "macos", and machine_id must equal machine_id::detect() under the same root.
TEST(DeviceInfo, DetectReadsThisMachinesFilesUnderTheSystemRoot) {
    tool_config_test::TempDir dir;
    platform::paths::ScopedSystemRoot root(dir.path());
    tool_config_test::write_file(dir / "etc" / "os-release", "VERSION_ID=\"12\"\n");
    tool_config_test::write_file(dir / "etc" / "machine-info", "PRETTY_HOSTNAME=\"Hanako の Mac\"\n");
    const DeviceInfo device = DeviceInfo::detect("1.4.0");
    EXPECT_EQ(device.name, "Hanako の Mac");
    EXPECT_EQ(device.os_version, "12");
    EXPECT_EQ(device.app_version, "1.4.0");
    EXPECT_EQ(device.platform, "macos");
    EXPECT_EQ(device.machine_id, manager_sync::machine_id::detect());

    // After os-release is removed, a fresh detect reports "unknown", so the file is read on each
    // call rather than cached.
    std::filesystem::remove(dir / "etc" / "os-release");
    EXPECT_EQ(DeviceInfo::detect("1.4.0").os_version, "unknown");
}

// The Copilot policy a sync keeps: tools.copilot only while Copilot is enforced,
// with the policy's own overwriteForeignEndpoint in place of the tool's.
TEST(KeptCopilotPolicy, IsTheEnforcedToolPolicyWithTheTopLevelOverwrite) {
    // The source policy sets endpoint, protocol and capture so the test shows that a kept policy
    // copies all of them and differs only in the overwrite flag.
    tool_config::CopilotPolicy copilot;
    copilot.endpoint = "https://otel.example.com";
    copilot.protocol = "http/protobuf";
    copilot.capture.prompts = true;
    struct Case {
        const char* name;
        bool enforced;
        bool has_tool;
        bool tool_overwrite;
        bool top_overwrite;
        std::optional<bool> kept_overwrite;  // none: nothing kept
    };
    const std::vector<Case> cases = {
        {"not enforced", false, true, true, true, std::nullopt},
        {"enforced without tools.copilot", true, false, false, true, std::nullopt},
        {"top-level true replaces false", true, true, false, true, true},
        {"top-level false replaces true", true, true, true, false, false},
        {"both false", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_config::DesktopPolicy policy;
        policy.enforced.copilot = c.enforced;
        policy.overwrite_foreign_endpoint = c.top_overwrite;
        if (c.has_tool) {
            policy.tools.copilot = copilot;
            policy.tools.copilot->overwrite_foreign_endpoint = c.tool_overwrite;
        }
        const auto kept = kept_copilot_policy(policy);
        ASSERT_EQ(kept.has_value(), c.kept_overwrite.has_value());
        // Cases that expect nothing kept end here, after the presence check.
        if (!kept) continue;
        tool_config::CopilotPolicy expected = copilot;
        expected.overwrite_foreign_endpoint = *c.kept_overwrite;
        EXPECT_EQ(*kept, expected);
    }
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
