/*
 * Checks how the machine identifier is obtained: reading the platform UUID out of ioreg text,
 * hashing it with the home path into a fixed-length hex digest, and reading the Linux machine-id
 * files under a redirected system root. Each test passes inputs straight to one function and
 * compares the result, with no shared state between tests.
 */
#include "application/manager_sync/machine_id.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto/sha256.hpp"
#include "platform/paths.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::application::manager_sync::machine_id {
namespace {

// Recorded output of "ioreg -rd1 -c IOPlatformExpertDevice" (trimmed).
constexpr std::string_view kIoreg =
    "+-o J316sAP  <class IOPlatformExpertDevice, id 0x100000225, registered, matched, active, busy 0 (1 ms), retain 42>\n"
    "    {\n"
    "      \"IOPolledInterface\" = \"AppleARMWatchdogTimerHibernateHandler is not serializable\"\n"
    "      \"IOPlatformSerialNumber\" = \"C02XXXXXXXXX\"\n"
    "      \"IOPlatformUUID\" = \"7C1B3E52-8D4F-5A2B-9E61-0F3C2D4B5A69\"\r\n"
    "      \"IOPlatformUUID\" = \"later-lines-ignored\"\n"
    "    }\n";

TEST(MachineId, PlatformUuidFromIoreg) {
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> uuid;
    };
    // The cases pin down the parse. Only the first line naming the quoted key counts, even when it
    // has no = and a later line does. The value runs from the first = to the next one. It is
    // trimmed, loses the quotes at both ends, then is trimmed again, so quotes behind inner spaces
    // stay. A trailing \r is dropped, and an empty or all-zero value gives none.
    const std::vector<Case> cases = {
        {"recorded", std::string(kIoreg), "7C1B3E52-8D4F-5A2B-9E61-0F3C2D4B5A69"},
        {"spaces and quotes", "  \"IOPlatformUUID\" =   \"\"ab-12\"\"  \n", "ab-12"},
        {"quotes stripped only at the ends", "\"IOPlatformUUID\" = \" \"ab\" \"\n", "\"ab\""},
        {"text to the next =", "\"IOPlatformUUID\" = \"u-1\" = extra\n", "u-1"},
        {"all zero", "\"IOPlatformUUID\" = \"00000000-0000-0000-0000-000000000000\"\n", std::nullopt},
        {"empty value", "\"IOPlatformUUID\" = \"\"\n", std::nullopt},
        {"no =", "\"IOPlatformUUID\" \"abc\"\n", std::nullopt},
        {"first match has no =, later one ignored", "\"IOPlatformUUID\"\n\"IOPlatformUUID\" = \"abc\"\n",
         std::nullopt},
        {"key without quotes", "IOPlatformUUID = \"abc\"\n", std::nullopt},
        {"no key", "nothing here\n", std::nullopt},
        {"invalid UTF-8 elsewhere", "\xff\xfe\n\"IOPlatformUUID\" = \"abc\"\n", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform_uuid_from_ioreg(c.output), c.uuid);
    }
}

TEST(MachineId, Derivation) {
    // The digest input is a fixed prefix line, then the UUID lower-cased and trimmed, then the
    // home path, joined by newlines.
    const std::string expected =
        platform::crypto::sha256_hex("halvix-desktop/machine-id/v1\n7c1b3e52-8d4f-5a2b-9e61-0f3c2d4b5a69\n/Users/hanako");
    EXPECT_EQ(hash_machine_id("7C1B3E52-8D4F-5A2B-9E61-0F3C2D4B5A69", "/Users/hanako"), expected);
    // Upper case and surrounding whitespace on the UUID do not change the digest.
    EXPECT_EQ(hash_machine_id(" 7c1b3e52-8d4f-5a2b-9e61-0f3c2d4b5a69\n", "/Users/hanako"), expected);
    EXPECT_NE(hash_machine_id("7c1b3e52-8d4f-5a2b-9e61-0f3c2d4b5a69", "/Users/taro"), expected);
    // The path is used exactly as given: a trailing space alone changes the digest.
    EXPECT_NE(hash_machine_id("7c1b3e52-8d4f-5a2b-9e61-0f3c2d4b5a69", "/Users/hanako "), expected);
    // 64 hex characters are the 32 bytes of a SHA-256 digest.
    EXPECT_EQ(expected.size(), 64U);
}

TEST(MachineId, LinuxMachineIdFiles) {
    test_support::ScopedTempDir root;
    platform::paths::ScopedSystemRoot scope(root.path());
    // The system root now points at the empty temporary directory, so neither file exists yet.
    EXPECT_EQ(raw_machine_id(), std::nullopt);
    std::filesystem::create_directories(root / "var/lib/dbus");
    std::ofstream(root / "var/lib/dbus/machine-id") << "dbus0123456789abcdef0123456789ab\n";
    // With only the D-Bus file present, its trimmed content is returned.
    EXPECT_EQ(raw_machine_id(), "dbus0123456789abcdef0123456789ab");
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/machine-id") << " 0123456789abcdef0123456789abcdef \n";
    // Once /etc/machine-id exists it wins over the D-Bus file, and its spaces and newline are
    // trimmed.
    EXPECT_EQ(raw_machine_id(), "0123456789abcdef0123456789abcdef");
    // std::ofstream truncates by default, so this replaces the content. An all-zero id then gives
    // none rather than falling back to the D-Bus file.
    std::ofstream(root / "etc/machine-id") << "00000000000000000000000000000000\n";
    EXPECT_EQ(raw_machine_id(), std::nullopt);
}

}  // namespace
}  // namespace halvix::application::manager_sync::machine_id
