/*
 * Tests the file_status helpers: whether a path is a folder with entries, a step-by-step
 * FolderListing, whether metadata can be read, and a file's modification time as seconds plus
 * nanoseconds. Missing paths are answered with false or an empty result rather than an error. Each
 * test builds its tree in a fresh temporary folder.
 */
#include "platform/file_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::file_status {
namespace {

using test_support::ScopedTempDir;

TEST(FileStatus, FoldersAndTheirEntries) {
    ScopedTempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full");
    std::ofstream(dir / "full" / "a.txt") << "a";
    fs::create_directories(dir / "full" / "sub");

    EXPECT_FALSE(has_entries(dir / "empty"));
    EXPECT_TRUE(has_entries(dir / "full"));
    EXPECT_FALSE(has_entries(dir / "missing"));
    EXPECT_FALSE(has_entries(dir / "full" / "a.txt"));  // not a folder

    auto listing = FolderListing::open(dir / "full");
    ASSERT_TRUE(listing.has_value());
    std::set<std::string> names;
    // next yields Name steps until an End step, so the loop calls it again after each name until
    // End arrives.
    for (auto step = listing->next(); step.kind != FolderListing::Step::Kind::End; step = listing->next()) {
        ASSERT_EQ(step.kind, FolderListing::Step::Kind::Name);
        names.insert(step.name);
    }
    // The listing includes "." and "..", so callers that count entries must skip them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "sub"}));
    EXPECT_FALSE(FolderListing::open(dir / "missing").has_value());
}

TEST(FileStatus, MetadataAndModificationTime) {
    ScopedTempDir dir;
    const fs::path file = dir / "tool";
    std::ofstream(file) << "x";
    EXPECT_TRUE(metadata_readable(file));
    EXPECT_TRUE(metadata_readable(dir.path()));
    EXPECT_FALSE(metadata_readable(dir / "missing"));
    EXPECT_FALSE(modification_time(dir / "missing").has_value());

    // Three hours back, so that the time set cannot collide with the file's own creation time.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(3);
    fs::last_write_time(file, when);
    const auto first = modification_time(file);
    fs::last_write_time(file, when + std::chrono::nanoseconds(1'500'000'001));
    const auto read = modification_time(file);
    ASSERT_TRUE(first.has_value() && read.has_value());
    // The nanoseconds difference can be negative. For example, first {100, 900000000} and read
    // {102, 400000001} give 2·10⁹ − 499999999 = 1500000001.
    EXPECT_EQ((read->seconds - first->seconds) * 1'000'000'000 + (read->nanoseconds - first->nanoseconds),
              1'500'000'001);
    // Two reads of an unchanged file compare equal, with both fields included.
    EXPECT_EQ(modification_time(file), read);
}

}  // namespace
}  // namespace halvix::platform::file_status
