/*
 * Checks the os-release reader. read returns a file's exact bytes, even bytes that are not text,
 * for files up to 64 KiB, and nullopt for larger files, missing paths and folders. Without an
 * argument it uses default_path, which prefers etc over usr/lib below the system root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os_release.hpp"
#include "platform/paths.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::os_release {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders first, so nested paths such as usr/lib/os-release can be
// written into a fresh temporary folder.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(OsRelease, ReadsTheBytesOfAReadableFileOfAtMost64KiB) {
    test_support::ScopedTempDir dir;
    const std::string text = "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n\xff\n";
    write(dir / "os-release", text);
    // One byte over the limit: these 65,537 bytes must be refused, while the 65,536-byte file
    // beside it is read whole.
    write(dir / "big", std::string(64 * 1024 + 1, 'x'));
    write(dir / "limit", std::string(64 * 1024, 'x'));
    fs::create_directories(dir / "folder");

    EXPECT_EQ(read(dir / "os-release"), text);
    EXPECT_EQ(read(dir / "limit")->size(), 64U * 1024U);
    EXPECT_EQ(read(dir / "big"), std::nullopt);
    EXPECT_EQ(read(dir / "missing"), std::nullopt);
    EXPECT_EQ(read(dir / "folder"), std::nullopt);
}

TEST(OsRelease, TheDefaultIsEtcElseUsrLibUnderTheSystemRoot) {
    test_support::ScopedTempDir dir;
    paths::ScopedSystemRoot root(dir.path());
    write(dir / "usr" / "lib" / "os-release", "VERSION_ID=11\n");
    EXPECT_EQ(default_path(), dir / "usr" / "lib" / "os-release");
    EXPECT_EQ(read(), "VERSION_ID=11\n");
    // Adding etc/os-release after usr/lib shows that the default is chosen again at each call, not
    // fixed at the first one.
    write(dir / "etc" / "os-release", "VERSION_ID=12\n");
    EXPECT_EQ(default_path(), dir / "etc" / "os-release");
    EXPECT_EQ(read(), "VERSION_ID=12\n");
}

}  // namespace
}  // namespace halvix::platform::os_release
