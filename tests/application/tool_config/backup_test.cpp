// Backups and atomic private writes of tool files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "application/tool_config/backup.hpp"
#include "test_support.hpp"

namespace halvix::application::tool_config {
namespace {

namespace fs = std::filesystem;
using tool_config_test::mode_of;
using tool_config_test::read_file;
using tool_config_test::run_unprivileged;
using tool_config_test::ScopedEnv;
using tool_config_test::TempDir;
using tool_config_test::write_file;

// Fixture shared by the backup tests: a fake clock fixed at one instant, a scratch folder and a
// pinned time zone, so every backup name is known in advance.
class BackupTest : public ::testing::Test {
protected:
    // Fixed local time zone so the stamps are predictable.
    ScopedEnv tz_{"TZ", std::string("UTC")};
    TempDir dir_;
    // 2026-01-02 03:04:05 UTC
    common::time::FakeClock clock_{common::time::from_unix_seconds(1767323045)};

    // Lists only the direct entries of the folder, sorted by name, so the expected lists below do
    // not depend on directory order and any stray temporary file shows up as an extra name.
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Neither the target nor its folder exists: the folder is created, no backup is made (empty
// optional), and only the final file is left behind.
TEST_F(BackupTest, NewFileGetsFolderAndPrivateMode) {
    const fs::path target = dir_ / ".claude" / "settings.json";
    auto result = backup::write_with_backup(target, "{}\n", clock_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(read_file(target), "{}\n");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir_ / ".claude"), std::vector<std::string>{"settings.json"});
}

// The backup name is the target name plus ".bak." plus the clock as yyyymmdd-hhmmss. Both files
// end at 0600: the original's 0644 keeps only its owner bits rw.
TEST_F(BackupTest, ExistingFileIsBackedUpPrivately) {
    const fs::path target = dir_ / "settings.json";
    write_file(target, "old", 0644);
    auto result = backup::write_with_backup(target, "new", clock_);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, dir_ / "settings.json.bak.20260102-030405");
    EXPECT_EQ(read_file(**result), "old");
    EXPECT_EQ(mode_of(**result), 0600u);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"settings.json", "settings.json.bak.20260102-030405"}));
}

// Only the owner bits of the old mode carry over: 0755 becomes 0700. A later atomic_write on a
// 0400 file keeps 0400 rather than widening it to 0600.
TEST_F(BackupTest, OwnerBitsOfTheReplacedFileAreKept) {
    const fs::path target = dir_ / "config.toml";
    write_file(target, "a", 0755);
    ASSERT_TRUE(backup::write_with_backup(target, "b", clock_).has_value());
    EXPECT_EQ(mode_of(target), 0700u);
    fs::permissions(target, fs::perms(0400));
    ASSERT_TRUE(backup::atomic_write(target, "c").has_value());
    EXPECT_EQ(mode_of(target), 0400u);
    EXPECT_EQ(read_file(target), "c");
}

// Seven old backups plus the new one make eight; pruning keeps the five newest (Dec 4 to 7 and the
// new stamp). The other.json backup has a different prefix, so it is left alone.
TEST_F(BackupTest, OnlyTheFiveNewestBackupsAreKept) {
    const fs::path target = dir_ / "settings.json";
    write_file(target, "current");
    for (int day = 1; day <= 7; ++day) {
        // "{:02}" pads the day, so day 1 gives settings.json.bak.20251201-120000 and the names
        // sort in date order.
        write_file(dir_ / fmt::format("settings.json.bak.202512{:02}-120000", day), "old");
    }
    write_file(dir_ / "other.json.bak.20251201-120000", "unrelated");
    auto result = backup::write_with_backup(target, "next", clock_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"other.json.bak.20251201-120000", "settings.json",
                                        "settings.json.bak.20251204-120000", "settings.json.bak.20251205-120000",
                                        "settings.json.bak.20251206-120000", "settings.json.bak.20251207-120000",
                                        "settings.json.bak.20260102-030405"}));
}

// Age is judged by name, not by file time: "x" sorts after any digit, so the manual backup counts
// as newest. Seven candidates (x, Dec 1 to 5, new) are cut to x, the new one, and Dec 3 to 5.
TEST_F(BackupTest, ALetteredBackupNameSortsAsNewest) {
    const fs::path target = dir_ / "settings.json";
    write_file(target, "current");
    write_file(dir_ / "settings.json.bak.x", "manual");
    for (int day = 1; day <= 5; ++day) {
        write_file(dir_ / fmt::format("settings.json.bak.202512{:02}-120000", day), "old");
    }
    ASSERT_TRUE(backup::write_with_backup(target, "next", clock_).has_value());
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"settings.json", "settings.json.bak.20251203-120000",
                                        "settings.json.bak.20251204-120000", "settings.json.bak.20251205-120000",
                                        "settings.json.bak.20260102-030405", "settings.json.bak.x"}));
}

// Both calls fall in the same second, so the second backup takes the first one's name and replaces
// it. It holds "second", and the backup that held "first" is gone.
TEST_F(BackupTest, TwoBackupsInOneSecondShareTheName) {
    const fs::path target = dir_ / "settings.json";
    write_file(target, "first");
    ASSERT_TRUE(backup::write_with_backup(target, "second", clock_).has_value());
    clock_.advance(std::chrono::milliseconds(400));
    auto result = backup::write_with_backup(target, "third", clock_);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(read_file(**result), "second");
    EXPECT_EQ(names_in(dir_.path()),
              (std::vector<std::string>{"settings.json", "settings.json.bak.20260102-030405"}));
}

// The backup holds the content read through the link. The link is then replaced by a regular file,
// so the linked file keeps its text, and the new file gets 0600 instead of inheriting 0644 from
// the link's target.
TEST_F(BackupTest, SymlinkedTargetIsReplacedByARegularFile) {
    const fs::path real = dir_ / "dotfiles" / "settings.json";
    write_file(real, "linked", 0644);
    const fs::path target = dir_ / "settings.json";
    fs::create_symlink(real, target);
    auto result = backup::write_with_backup(target, "fresh", clock_);
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(read_file(**result), "linked");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_file(target), "fresh");
    EXPECT_EQ(read_file(real), "linked");
    EXPECT_EQ(mode_of(target), 0600u);  // the link's target had 0644
}

// A link to nothing has no content to save, so no backup is made and the link is simply replaced.
TEST_F(BackupTest, DanglingSymlinkIsReplacedWithoutBackup) {
    const fs::path target = dir_ / "settings.json";
    fs::create_symlink(dir_ / "nowhere", target);
    auto result = backup::write_with_backup(target, "fresh", clock_);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_EQ(read_file(target), "fresh");
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(BackupTest, OpenPrivateIsExclusiveAndIgnoresTheUmask) {
    // 0077 | 0700 is 0777, which would mask every permission bit of a plain create. Reading 0600
    // afterwards shows open_private sets the mode regardless of the umask.
    const mode_t previous = ::umask(0077 | 0700);
    auto file = backup::open_private(dir_ / "p");
    ::umask(previous);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(mode_of(dir_ / "p"), 0600u);
    file->close();
    // Opening the same path again fails with file_exists, so open_private creates the file
    // exclusively and never reuses an existing one.
    auto again = backup::open_private(dir_ / "p");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::make_error_code(std::errc::file_exists).message());
}

// The rename fails because the target is a non-empty folder. The error text is not the permission
// message, and the temporary file is removed, so only the folder's own name remains.
TEST_F(BackupTest, NoTemporaryFileIsLeftWhenTheRenameFails) {
    const fs::path target = dir_ / "settings.json";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be replaced by a file
    auto result = backup::atomic_write(target, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error(), backup::kPermissionDenied);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"settings.json"});
}

// EACCES and EPERM map to the same fixed text; any other code passes through as its system
// message.
TEST(WriteError, Texts) {
    EXPECT_EQ(backup::write_error(std::make_error_code(std::errc::permission_denied)), "設定ファイルへの書き込み権限がありません");
    EXPECT_EQ(backup::write_error(std::make_error_code(std::errc::operation_not_permitted)),
              "設定ファイルへの書き込み権限がありません");
    EXPECT_EQ(backup::write_error(std::make_error_code(std::errc::no_such_file_or_directory)),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// These run as an unprivileged user: as root every permission check passes.
class BackupPermissionTest : public BackupTest {
protected:
    // Leaves the scratch folder searchable but not writable for others, so the unprivileged user
    // gets no write access through it.
    void SetUp() override {
        // The unprivileged user owns nothing here unless a test hands it over.
        fs::permissions(dir_.path(), fs::perms(0755));
    }
    // Only root can chown, so this runs only as root. Otherwise the folder stays with the test's
    // own user, which is then the user the body runs as.
    static void give_to_nobody(const fs::path& path) {
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), tool_config_test::kNobody, tool_config_test::kNobody), 0);
        }
    }
};

// A 0555 folder blocks creating the backup file, so the call fails before touching the target. The
// 0666 target keeps "keep", and no backup or temporary file appears.
TEST_F(BackupPermissionTest, FolderNotWritableFailsTheBackupAndKeepsTheFile) {
    const fs::path folder = dir_ / "locked";
    const fs::path target = folder / "settings.json";
    write_file(target, "keep", 0666);
    fs::permissions(folder, fs::perms(0555));
    const std::string error = run_unprivileged([&] {
        auto result = backup::write_with_backup(target, "new", clock_);
        return result.has_value() ? std::string("written") : result.error();
    });
    EXPECT_EQ(error, "設定ファイルへの書き込み権限がありません");
    EXPECT_EQ(read_file(target), "keep");
    // Listing needs only read and search rights; write permission is restored before checking the
    // folder's contents.
    fs::permissions(folder, fs::perms(0755));
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
}

// With no existing file there is nothing to back up, so the failure comes from creating the
// temporary file in the read-only folder, and no target is created.
TEST_F(BackupPermissionTest, FolderNotWritableFailsTheTemporaryFileOfANewFile) {
    const fs::path folder = dir_ / "locked";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0555));
    const std::string error = run_unprivileged([&] {
        auto result = backup::write_with_backup(folder / "settings.json", "new", clock_);
        return result.has_value() ? std::string("written") : result.error();
    });
    EXPECT_EQ(error, "設定ファイルへの書き込み権限がありません");
    EXPECT_FALSE(fs::exists(folder / "settings.json"));
}

// The folder is writable to the caller, so the failure comes from reading the old file for its
// backup. As root, nobody cannot read a 0600 file it does not own; as a normal user, mode 0000
// blocks the owner too.
TEST_F(BackupPermissionTest, UnreadableFileFailsTheBackup) {
    const fs::path folder = dir_ / "mine";
    const fs::path target = folder / "settings.json";
    write_file(target, "secret", 0600);  // owned by the test's user, unreadable to nobody
    if (::geteuid() != 0) fs::permissions(target, fs::perms(0000));
    give_to_nobody(folder);
    const std::string error = run_unprivileged([&] {
        auto result = backup::write_with_backup(target, "new", clock_);
        return result.has_value() ? std::string("written") : result.error();
    });
    EXPECT_EQ(error, "設定ファイルへの書き込み権限がありません");
    // Read access is given back so the unchanged content can be checked.
    fs::permissions(target, fs::perms(0600));
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});
}

// The same flow succeeds once the caller owns the folder, so the failures above come from the
// permissions alone.
TEST_F(BackupPermissionTest, OwnFolderWorksUnprivileged) {
    const fs::path folder = dir_ / "mine";
    fs::create_directories(folder);
    give_to_nobody(folder);
    const std::string outcome = run_unprivileged([&] {
        auto result = backup::write_with_backup(folder / "settings.json", "new", clock_);
        return result.has_value() ? std::string("written") : result.error();
    });
    EXPECT_EQ(outcome, "written");
    EXPECT_EQ(read_file(folder / "settings.json"), "new");
}

}  // namespace
}  // namespace halvix::application::tool_config
