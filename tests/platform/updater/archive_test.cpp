#include "platform/updater/archive.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/updater/tree.hpp"
#include "support/drop_privileges.hpp"
#include "support/scoped_temp_dir.hpp"
#include "support/update_release.hpp"

namespace updater = halvix::platform::updater;
namespace fs = std::filesystem;
using halvix::test::make_tar_gz;
using halvix::test::snapshot_tree;
using halvix::test::TarEntry;
using halvix::test_support::ScopedTempDir;
using Type = TarEntry::Type;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UpdateArchive, UnpacksFilesFoldersAndLinksThatStayInside) {
    ScopedTempDir temp;
    const fs::path out = temp / "out";
    fs::create_directory(out);
    const auto archive = make_tar_gz({
        {"./", Type::Folder, "", 0755},
        {"./halvix", Type::File, "#!/bin/sh\n", 04755},
        {"lib/", Type::Folder, "", 0777},
        {"lib/data.txt", Type::File, "data", 0666},
        {"lib/deep/more.txt", Type::File, "more", 0644},
        {"lib/current", Type::Symlink, "deep", 0777},
        {"lib/deep/up", Type::Symlink, "../data.txt", 0777},
        {"lib/copy.txt", Type::Hardlink, "lib/data.txt", 0644},
        {"empty", Type::File, "", 0600},
    });
    const auto result = updater::unpack_tar_gz(archive, out);
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(read_file(out / "halvix"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(out / "lib/current/more.txt"), "more");
    EXPECT_EQ(read_file(out / "lib/deep/up"), "data");
    EXPECT_EQ(read_file(out / "lib/copy.txt"), "data");
    EXPECT_EQ(fs::hard_link_count(out / "lib/data.txt"), 2U);
    EXPECT_TRUE(fs::is_regular_file(out / "empty"));
    const auto mode = [&](const char* rel) {
        struct stat info {};
        ::lstat((out / rel).c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode("halvix"), 0755U);    // set-user-id dropped
    EXPECT_EQ(mode("lib"), 0755U);       // no write access for others
    EXPECT_EQ(mode("lib/data.txt"), 0644U);
    EXPECT_TRUE(updater::is_executable_file(out / "halvix"));
    EXPECT_FALSE(updater::is_executable_file(out / "lib/data.txt"));
}

TEST(UpdateArchive, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"climbs with ..", {{"../x", Type::File, "x"}}, "leaves the application folder"},
        {"climbs in the middle", {{"a/../../x", Type::File, "x"}}, "leaves the application folder"},
        {"absolute", {{"/tmp/halvix-absolute-entry", Type::File, "x"}}, "leaves the application folder"},
        {"absolute link", {{"l", Type::Symlink, "/etc"}}, "points outside"},
        {"link outside", {{"l", Type::Symlink, "../outside"}}, "points outside"},
        {"link outside from a folder", {{"a/l", Type::Symlink, "../../outside"}}, "points outside"},
        {"link escaping through another link",
         {{"c", Type::Symlink, "."}, {"a", Type::Folder, "", 0755}, {"a/l", Type::Symlink, "../c/.."}},
         "points outside"},
        {"entry through a link",
         {{"d", Type::Folder, "", 0755}, {"l", Type::Symlink, "d"}, {"l/f", Type::File, "x"}},
         "passes through a link"},
        {"file twice", {{"f", Type::File, "x"}, {"f", Type::File, "y"}}, "appears twice"},
        {"file over a link",
         {{"g", Type::File, "x"}, {"f", Type::Symlink, "g"}, {"f", Type::File, "y"}},
         "appears twice"},
        {"hard link outside", {{"h", Type::Hardlink, "../x"}}, "points outside"},
        {"hard link to nothing", {{"h", Type::Hardlink, "missing"}}, "does not name a file"},
        {"fifo", {{"p", Type::Fifo, ""}}, "neither a file"},
        {"nothing in it", {}, "empty"},
    };
    for (const auto& c : cases) {
        ScopedTempDir temp;
        const fs::path out = temp / "tree" / "out";
        fs::create_directories(out);
        const auto result = updater::unpack_tar_gz(make_tar_gz(c.entries), out);
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
        // Nothing landed beside the folder.
        EXPECT_EQ(snapshot_tree(temp.path()).count("tree/outside"), 0U) << c.name;
        EXPECT_EQ(snapshot_tree(temp.path()).count("tree/x"), 0U) << c.name;
    }
    EXPECT_FALSE(fs::exists("/tmp/halvix-absolute-entry"));
}

TEST(UpdateArchive, RefusesBytesThatAreNotATarGz) {
    ScopedTempDir temp;
    for (const std::string& bytes : {std::string(), std::string("plain text, not an archive"),
                                    make_tar_gz({{"f", Type::File, std::string(4096, 'x')}}).substr(0, 40)}) {
        EXPECT_FALSE(updater::unpack_tar_gz(bytes, temp.path()));
    }
}

TEST(UpdateTree, SwapsTheStagedTreeInAndRemovesTheOldOne) {
    ScopedTempDir temp;
    const fs::path installed = temp / "app";
    fs::create_directory(installed);
    std::ofstream(installed / "old.txt") << "old";
    const auto staging = updater::make_staging_folder(installed);
    ASSERT_TRUE(staging) << staging.error();
    EXPECT_EQ(staging->parent_path(), temp.path());
    std::ofstream(*staging / "new.txt") << "new";

    ASSERT_TRUE(updater::swap_in(*staging, installed));
    EXPECT_EQ(read_file(installed / "new.txt"), "new");
    EXPECT_FALSE(fs::exists(installed / "old.txt"));
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

    // With no installed tree nothing moves.
    const auto again = updater::make_staging_folder(temp / "missing");
    ASSERT_TRUE(again);
    EXPECT_FALSE(updater::swap_in(*again, temp / "missing"));
    EXPECT_TRUE(fs::exists(*again));
}

// What interrupted installs left beside the installed tree goes: only folders
// of the staging name, of this user and held by no install, and nothing that a
// link inside them points to.
TEST(UpdateTree, RemovesOnlyTheStagingFoldersLeftBehind) {
    ScopedTempDir temp;
    const fs::path installed = temp / "app";
    fs::create_directories(installed / "bin");
    std::ofstream(installed / "bin/app") << "installed";
    const fs::path outside = temp / "outside";
    fs::create_directories(outside / "keep");
    std::ofstream(outside / "keep/file") << "kept";

    // Left by a killed install: a partial tree with a read-only folder, links
    // to a folder and a file outside, and the archive.
    const fs::path left = temp / ".app.update-0123456789ab";
    fs::create_directories(left / "tree/Contents/locked/deeper");
    std::ofstream(left / "release.tar.gz") << "archive";
    std::ofstream(left / "tree/Contents/locked/deeper/file") << "x";
    fs::create_directory_symlink(outside / "keep", left / "tree/Contents/to-outside");
    fs::create_symlink(outside / "keep/file", left / "tree/Contents/to-file");
    fs::permissions(left / "tree/Contents/locked", fs::perms::owner_read | fs::perms::owner_exec);
    // An empty one (killed before anything was written).
    fs::create_directory(temp / ".app.update-ffffffffffff");

    // Not the updater's, or not to be touched.
    const std::vector<std::string> kept_names = {
        ".app.update-0123456789a",  ".app.update-0123456789abc", ".app.update-0123456789AB",
        ".app.update-01234567-9ab", ".other.update-0123456789ab", "app.update-0123456789ab",
        ".app.old-0123456789ab",
    };
    for (const auto& name : kept_names) {
        fs::create_directory(temp / name);
        std::ofstream(temp / name / "file") << "kept";
    }
    fs::create_directory_symlink(outside, temp / ".app.update-aaaaaaaaaaaa");  // a link of the name
    std::ofstream(temp / ".app.update-bbbbbbbbbbbb") << "a file of the name";
    // Held by an install that runs.
    auto running = updater::StagingFolder::create(installed);
    ASSERT_TRUE(running) << running.error();
    std::ofstream(running->path() / "release.tar.gz") << "downloading";
    // Another user's.
    const fs::path foreign = temp / ".app.update-cccccccccccc";
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directory(foreign);
        std::ofstream(foreign / "file") << "theirs";
        ASSERT_EQ(::chown(foreign.c_str(), halvix::test::kNobodyUid, halvix::test::kNobodyGid), 0);
    }
    const auto before_outside = snapshot_tree(outside);
    const auto before_installed = snapshot_tree(installed);

    EXPECT_EQ(updater::remove_leftover_staging(installed), 2U);

    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / ".app.update-ffffffffffff")));
    EXPECT_EQ(snapshot_tree(outside), before_outside) << "nothing reached through a link";
    EXPECT_EQ(snapshot_tree(installed), before_installed);
    for (const auto& name : kept_names) EXPECT_EQ(read_file(temp / name / "file"), "kept") << name;
    EXPECT_TRUE(fs::is_symlink(temp / ".app.update-aaaaaaaaaaaa"));
    EXPECT_EQ(read_file(temp / ".app.update-bbbbbbbbbbbb"), "a file of the name");
    EXPECT_EQ(read_file(running->path() / "release.tar.gz"), "downloading") << "a held folder stays";
    if (as_root) {
        EXPECT_EQ(read_file(foreign / "file"), "theirs");
    }

    // Once its install ends, the folder goes with it; nothing else is left.
    const fs::path running_path = running->path();
    *running = std::move(*updater::StagingFolder::create(installed));
    EXPECT_FALSE(fs::exists(running_path));
    running->remove();
    EXPECT_EQ(updater::remove_leftover_staging(installed), 0U);
}

// A process killed while it holds its staging folder leaves the folder, and
// the system drops its hold: the next clean-up takes it.
TEST(UpdateTree, AFolderOfAKilledInstallIsNoLongerHeld) {
    ScopedTempDir temp;
    const fs::path installed = temp / "app";
    fs::create_directory(installed);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto staging = updater::StagingFolder::create(installed);
        if (staging) std::ofstream(staging->path() / "partial") << "x";
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(updater::remove_leftover_staging(installed), 1U);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// The clean-up does not cross into another file system: what is mounted
// inside a staging folder (a leftover one, one of a running install, the old
// tree after a swap) stays, and only the rest goes. As root, in a fork of the
// test with a mount namespace of its own: a tmpfs mounted beside the staging
// folders is bound inside each, and must keep its files.
TEST(UpdateTree, TheCleanUpLeavesWhatAnotherFileSystemMountsInside) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    ScopedTempDir temp;
    const fs::path installed = temp / "app";
    const fs::path outside = temp / "outside";
    fs::create_directories(installed / "Contents/mnt");
    fs::create_directories(outside);
    const struct {
        const char* name;
        int bit;
    } cases[] = {{"a leftover staging folder", 1}, {"a running install's folder", 2}, {"the old tree after a swap", 4}};

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", outside.c_str(), "tmpfs", 0, nullptr) != 0) {
            ::_exit(100);
        }
        std::ofstream(outside / "file") << "kept";
        fs::create_directories(outside / "folder");
        std::ofstream(outside / "folder/file") << "kept";
        int lost = 0;
        const auto bind_inside = [&](const fs::path& at) {
            fs::create_directories(at);
            return ::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        };
        const auto kept = [&] { return read_file(outside / "file") == "kept" && read_file(outside / "folder/file") == "kept"; };

        // Left by a killed install.
        const fs::path left = temp / ".app.update-0123456789ab";
        fs::create_directories(left / "tree");
        std::ofstream(left / "tree/file") << "x";
        if (!bind_inside(left / "tree/Contents/mounted")) ::_exit(101);
        (void)updater::remove_leftover_staging(installed);
        if (!kept() || fs::exists(left / "tree/file")) lost |= 1;
        (void)::umount2((left / "tree/Contents/mounted").c_str(), MNT_DETACH);

        // A running install's, removed at its end.
        {
            auto running = updater::StagingFolder::create(installed);
            if (!running) ::_exit(102);
            std::ofstream(running->path() / "release.tar.gz") << "archive";
            const fs::path at = running->path() / "tree/mounted";
            if (!bind_inside(at)) ::_exit(103);
            running->remove();
            if (!kept() || fs::exists(running->path() / "release.tar.gz")) lost |= 2;
            (void)::umount2(at.c_str(), MNT_DETACH);
        }

        // The old tree, mounted into, swapped out and removed.
        std::ofstream(installed / "old.txt") << "old";
        if (::mount(outside.c_str(), (installed / "Contents/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(104);
        const auto staged = updater::make_staging_folder(installed);
        if (!staged) ::_exit(105);
        std::ofstream(*staged / "new.txt") << "new";
        if (!updater::swap_in(*staged, installed)) ::_exit(106);
        if (!kept() || fs::exists(*staged / "old.txt") || read_file(installed / "new.txt") != "new") lost |= 4;
        ::_exit(lost);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 100) << "the mounts could not be made: step " << WEXITSTATUS(status);
    for (const auto& c : cases) EXPECT_EQ(WEXITSTATUS(status) & c.bit, 0) << c.name << ": the mounted files went";
}

TEST(UpdateTree, ExecReplaceRunsTheGivenExecutableInThisProcess) {
    ScopedTempDir temp;
    const fs::path script = temp / "halvix";
    const fs::path marker = temp / "marker";
    std::ofstream(script) << "#!/bin/sh\necho \"$$ $1 $2\" > '" << marker.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)updater::exec_replace(script, {"--from-update", "two words"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Same process id: the image was replaced, not a new process started.
    EXPECT_EQ(read_file(marker), std::to_string(child) + " --from-update two words\n");

    EXPECT_FALSE(updater::exec_replace("relative/halvix", {}));
    EXPECT_FALSE(updater::exec_replace(temp / "missing", {}));
}

}  // namespace
