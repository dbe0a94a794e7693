/*
 * Tests the files module, whose calls report failures as IoError values carrying the step that
 * failed, a std::errc code and a message. read_regular reads only regular files, within a byte
 * cap, optionally refusing links. WritableFile creates files exclusively or by truncation, with an
 * explicit mode, and copy_into copies another file into one. replace_atomically writes through a
 * temporary file and calls hooks after the sync and after the rename. append keeps a log file
 * private. The last tests cover folder listings and metadata.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::files {
namespace {

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Step = IoError::Step;

// 0xFFFF is beyond every permission value, so a missing file fails each mode comparison instead of
// matching one.
unsigned mode_of(const fs::path& path) {
    const auto got = metadata(path);
    return got ? got->permission_bits : 0xFFFF;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // The names are sorted because directory order is unspecified.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ReadRegular, ReadsOnlyRegularFilesWithinTheCap) {
    test_support::ScopedTempDir tmp;
    write_text(tmp / "file", "hello");
    write_text(tmp / "empty", "");
    write_text(tmp / "big", std::string(100'000, 'x'));
    fs::create_directory(tmp / "folder");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open would hang
    fs::create_symlink(tmp / "file", tmp / "link");
    fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");

    struct Case {
        const char* name;
        fs::path path;
        ReadOptions options;
        std::optional<std::string> content;
        // The step and error are only read for the failing cases, where content is std::nullopt.
        Step step = Step::Open;
        std::errc error{};
    };
    // A cap equal to the size passes and one byte less fails at the Read step. Folders and FIFOs
    // get past Open and are refused at Read, with is_a_directory and invalid_argument
    // respectively.
    const Case cases[] = {
        {"a regular file", tmp / "file", {}, "hello"},
        {"an empty file", tmp / "empty", {}, ""},
        {"a link is followed", tmp / "link", {}, "hello"},
        {"exactly the cap", tmp / "file", {.max_bytes = 5}, "hello"},
        {"a long file", tmp / "big", {}, std::string(100'000, 'x')},
        {"over the cap", tmp / "file", {.max_bytes = 4}, std::nullopt, Step::Read, std::errc::file_too_large},
        {"long, over the cap", tmp / "big", {.max_bytes = 99'999}, std::nullopt, Step::Read,
         std::errc::file_too_large},
        {"missing", tmp / "missing", {}, std::nullopt, Step::Open, std::errc::no_such_file_or_directory},
        {"a folder", tmp / "folder", {}, std::nullopt, Step::Read, std::errc::is_a_directory},
        {"a FIFO", tmp / "fifo", {}, std::nullopt, Step::Read, std::errc::invalid_argument},
        {"a link to a FIFO", tmp / "link-to-fifo", {}, std::nullopt, Step::Read, std::errc::invalid_argument},
        {"a link when links are refused", tmp / "link", {.follow_links = false}, std::nullopt, Step::Open,
         std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = read_regular(c.path, c.options);
        if (c.content) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.content);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().step, c.step);
            EXPECT_EQ(got.error().code, c.error);
        }
    }
}

TEST(ReadRegular, AnUnreadableFileIsAnOpenError) {
    // Root is needed because the file must be owned by a user that the test can then switch away
    // from.
    if (!test::can_drop_privileges()) GTEST_SKIP() << "needs root to switch users";
    test_support::ScopedTempDir tmp;
    // The folder is opened to everyone, so nobody can reach the file and the refusal comes from
    // the file's own 0600 mode.
    fs::permissions(tmp.path(), fs::perms::all);
    write_text(tmp / "secret", "x");
    fs::permissions(tmp / "secret", fs::perms::owner_read | fs::perms::owner_write);
    const std::string outcome = test::run_as_user_capturing(test::kNobodyUid, test::kNobodyGid, [&] {
        auto got = read_regular(tmp / "secret");
        if (got) return std::string("read");
        return std::string(got.error().step == Step::Open ? "open: " : "other: ") + got.error().message;
    });
    EXPECT_EQ(outcome, "open: " + std::make_error_code(std::errc::permission_denied).message());
}

TEST(WritableFile, CreateNewIsExclusiveAndSetsTheModeWhateverTheUmask) {
    test_support::ScopedTempDir tmp;
    // The dangling link must count as taken: create_new refuses it rather than creating the file
    // it points to.
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    write_text(tmp / "taken", "old");
    for (const char* name : {"dangling", "taken"}) {
        SCOPED_TRACE(name);
        auto file = WritableFile::create_new(tmp / name);
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().code, std::errc::file_exists);
    }
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    EXPECT_EQ(read_text(tmp / "taken"), "old");

    // A umask of 0777 would clear every bit, so a result of 0640 shows that create_new sets the
    // mode itself. The umask is restored at once so later code is unaffected.
    const mode_t previous = ::umask(0777);
    auto file = WritableFile::create_new(tmp / "new", 0640);
    ::umask(previous);
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->write_all("data").has_value());
    EXPECT_TRUE(file->sync().has_value());
    EXPECT_TRUE(file->close().has_value());
    EXPECT_TRUE(file->close().has_value());  // closing twice is harmless
    EXPECT_EQ(read_text(tmp / "new"), "data");
    EXPECT_EQ(mode_of(tmp / "new"), 0640U);

    // Truncation replaces "old" completely, so only the one new byte remains.
    auto truncated = WritableFile::create_or_truncate(tmp / "taken");
    ASSERT_TRUE(truncated.has_value());
    EXPECT_TRUE(truncated->write_all("n").has_value());
    EXPECT_TRUE(truncated->close().has_value());
    EXPECT_EQ(read_text(tmp / "taken"), "n");

    auto copy = WritableFile::create_new(tmp / "copy");
    ASSERT_TRUE(copy.has_value());
    // Copies the contents of "new" into the open file.
    EXPECT_TRUE(copy_into(tmp / "new", *copy).has_value());
    // A missing source fails with no_such_file_or_directory, and the file already copied into
    // stays as it was.
    EXPECT_EQ(copy_into(tmp / "missing", *copy).error().code, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(copy->close().has_value());
    EXPECT_EQ(read_text(tmp / "copy"), "data");
}

TEST(ReplaceAtomically, ReplacesAsOneStepAndCleansUpAfterAFailure) {
    test_support::ScopedTempDir tmp;
    const fs::path target = tmp / "settings";
    const fs::path temporary = tmp / "settings.tmp";
    write_text(target, "old");

    std::vector<std::string> seen;
    ReplaceOptions options;
    options.mode = 0640;
    // At the sync the target must still hold the old text and the temporary the new; after the
    // rename the target holds the new text.
    options.after_sync = [&] { seen.push_back("synced: " + read_text(target) + "/" + read_text(temporary)); };
    options.after_rename = [&] { seen.push_back("renamed: " + read_text(target)); };
    ASSERT_TRUE(replace_atomically(target, "new", temporary, options).has_value());
    EXPECT_EQ(seen, (std::vector<std::string>{"synced: old/new", "renamed: new"}));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0640U);
    // Only the target remains: the temporary name is gone after the rename.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings"});

    // A symbolic link at the target is replaced by the file, not followed.
    fs::remove(target);
    fs::create_symlink(tmp / "elsewhere", target);
    ASSERT_TRUE(replace_atomically(target, "x", temporary).has_value());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
    // Without options, the replaced file gets 0600.
    EXPECT_EQ(mode_of(target), 0600U);

    // Something at the temporary name: nothing is touched.
    write_text(temporary, "someone else's");
    auto taken = replace_atomically(target, "y", temporary);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code, std::errc::file_exists);
    EXPECT_EQ(taken.error().step, Step::Open);  // the temporary's, not the target's
    EXPECT_EQ(read_text(temporary), "someone else's");
    // The failure at the temporary stops the replacement before the target, which still holds "x",
    // is touched.
    EXPECT_EQ(read_text(target), "x");
    fs::remove(temporary);

    // A folder that cannot be replaced by a file: the temporary goes again.
    const fs::path folder = tmp / "folder";
    fs::create_directories(folder / "inside");
    // The rename of a file over a non-empty folder fails, so the error's step is Rename.
    auto refused = replace_atomically(folder, "z", tmp / "folder.tmp");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().step, Step::Rename);
    // The temporary "folder.tmp" has been removed and the folder is left as it was.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"folder", "settings"}));
}

TEST(Append, AddsLinesToAPrivateFile) {
    test_support::ScopedTempDir tmp;
    const fs::path log = tmp / "app.log";
    // A new log file is created with mode 0600.
    EXPECT_TRUE(append(log, "one\n").has_value());
    EXPECT_EQ(mode_of(log), 0600U);
    fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_TRUE(append(log, "two\n").has_value());
    EXPECT_EQ(read_text(log), "one\ntwo\n");
    // A later append narrows widened permissions back to 0600.
    EXPECT_EQ(mode_of(log), 0600U);  // narrowed again
    // The size is 8: "one\n" plus "two\n".
    EXPECT_EQ(metadata(log)->size, 8U);
    EXPECT_FALSE(metadata(tmp / "missing").has_value());
    // append does not create missing folders.
    EXPECT_EQ(append(tmp / "no-folder" / "x.log", "x\n").error().code, std::errc::no_such_file_or_directory);
}

TEST(FolderListing, FoldersAndTheirEntries) {
    test_support::ScopedTempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full");
    std::ofstream(dir / "full" / "a.txt") << "a";
    fs::create_directories(dir / "full" / "sub");

    EXPECT_FALSE(has_entries(dir / "empty"));
    EXPECT_TRUE(has_entries(dir / "full"));
    EXPECT_FALSE(has_entries(dir / "missing"));
    EXPECT_FALSE(has_entries(dir / "full" / "a.txt"));  // not a folder

    // The same listing walk as in the file_status test, through the files module's own types.
    auto listing = FolderListing::open(dir / "full");
    ASSERT_TRUE(listing.has_value());
    std::set<std::string> names;
    for (auto step = listing->next(); step.kind != FolderListing::Step::Kind::End; step = listing->next()) {
        ASSERT_EQ(step.kind, FolderListing::Step::Kind::Name);
        names.insert(step.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "sub"}));
    EXPECT_FALSE(FolderListing::open(dir / "missing").has_value());
}

TEST(Metadata, ReadableAndModificationTime) {
    test_support::ScopedTempDir dir;
    const fs::path file = dir / "tool";
    std::ofstream(file) << "x";
    EXPECT_TRUE(metadata(file).has_value());
    EXPECT_TRUE(metadata(dir.path()).has_value());
    EXPECT_FALSE(metadata(dir / "missing").has_value());

    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(file, when);
    const auto first = metadata(file);
    fs::last_write_time(file, when + std::chrono::nanoseconds(1'500'000'001));
    const auto read = metadata(file);
    ASSERT_TRUE(first.has_value() && read.has_value());
    // The same worked arithmetic as in the file_status test, read from the modified field of
    // metadata.
    EXPECT_EQ((read->modified.seconds - first->modified.seconds) * 1'000'000'000 +
                  (read->modified.nanoseconds - first->modified.nanoseconds),
              1'500'000'001);
    // The modified field compares equal across reads of an unchanged file.
    EXPECT_EQ(metadata(file)->modified, read->modified);
}

}  // namespace
}  // namespace halvix::platform::files
