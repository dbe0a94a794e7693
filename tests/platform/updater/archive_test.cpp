/*
 * Tests the updater's file-system steps: unpacking a gzip tar archive into a folder, swapping a
 * staged tree in for the installed one, clearing staging folders left by interrupted installs, and
 * replacing the process image with a new executable. Archives are built in memory by make_tar_gz,
 * and outcomes are checked by reading files back or comparing snapshot_tree results before and
 * after. Every test works inside its own ScopedTempDir. Tests that kill a process, mount file
 * systems or exec run that step in a forked child, so the test process itself is never killed,
 * remounted or replaced. The child reports back through its exit status or through a file that the
 * parent reads.
 */
#include "platform/updater/archive.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so comparing
// the result with expected text also catches a missing file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The archive's modes are chosen to be tightened on unpack: 04755 must become 0755 (set-user-id
// dropped), and 0777 and 0666 must lose write access for group and others, giving 0755 and 0644.
// Symlink targets are relative to the link's folder. The hard link's target is a path from the
// archive root.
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
    // Reading through lib/current checks that the link to "deep" resolves to lib/deep, relative to
    // lib.
    EXPECT_EQ(read_file(out / "lib/current/more.txt"), "more");
    EXPECT_EQ(read_file(out / "lib/deep/up"), "data");
    EXPECT_EQ(read_file(out / "lib/copy.txt"), "data");
    // A count of 2 shows that copy.txt shares data.txt's inode rather than being a separate copy.
    EXPECT_EQ(fs::hard_link_count(out / "lib/data.txt"), 2U);
    EXPECT_TRUE(fs::is_regular_file(out / "empty"));
    // lstat reports the entry itself rather than what a link points to. The 07777 mask keeps the
    // permission bits together with the set-user-id, set-group-id and sticky bits.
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

// Each case unpacks its own archive into a fresh folder. reason is a substring that must appear in
// the error text.
TEST(UpdateArchive, RefusesEntriesThatLeaveTheFolderOrAreNotPlainFiles) {
    struct Case {
        const char* name;
        std::vector<TarEntry> entries;
        std::string reason;
    };
    // In the case "link escaping through another link", "../c/.." taken lexically from a ends at
    // the root and looks inside. Resolved through c, which points to ".", it climbs above the
    // root, so the check must follow links.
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
        // out sits two levels deep, so an entry that climbs one level ("../outside" or "../x")
        // would land at tree/outside or tree/x, where snapshot_tree can see it inside temp.
        const fs::path out = temp / "tree" / "out";
        fs::create_directories(out);
        const auto result = updater::unpack_tar_gz(make_tar_gz(c.entries), out);
        // ASSERT stops the whole test at the first case that unpacks successfully.
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
        // Nothing landed beside the folder.
        EXPECT_EQ(snapshot_tree(temp.path()).count("tree/outside"), 0U) << c.name;
        EXPECT_EQ(snapshot_tree(temp.path()).count("tree/x"), 0U) << c.name;
    }
    // The absolute entry would be written outside temp, so its path is checked directly.
    EXPECT_FALSE(fs::exists("/tmp/halvix-absolute-entry"));
}

// The three inputs are no bytes, text that is not gzip, and the first 40 bytes of a real archive,
// which is a gzip stream cut short.
TEST(UpdateArchive, RefusesBytesThatAreNotATarGz) {
    ScopedTempDir temp;
    for (const std::string& bytes : {std::string(), std::string("plain text, not an archive"),
                                    make_tar_gz({{"f", Type::File, std::string(4096, 'x')}}).substr(0, 40)}) {
        EXPECT_FALSE(updater::unpack_tar_gz(bytes, temp.path()));
    }
}

// make_staging_folder creates the staging folder next to the installed tree, as the parent_path
// check below requires.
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
    // Only "app" remains in temp: neither the staging folder nor the old tree is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);

    // With no installed tree nothing moves.
    const auto again = updater::make_staging_folder(temp / "missing");
    ASSERT_TRUE(again);
    // Without an installed tree, swap_in fails and leaves the staged folder in place.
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
    // With only read and execute permission on locked, deeper cannot be unlinked until that
    // permission changes, yet the folder is still expected to go.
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
    // Only real folders of the name count. A symlink with the name and a regular file with the
    // name must both stay.
    fs::create_directory_symlink(outside, temp / ".app.update-aaaaaaaaaaaa");  // a link of the name
    std::ofstream(temp / ".app.update-bbbbbbbbbbbb") << "a file of the name";
    // Held by an install that runs.
    auto running = updater::StagingFolder::create(installed);
    ASSERT_TRUE(running) << running.error();
    std::ofstream(running->path() / "release.tar.gz") << "downloading";
    // Another user's.
    const fs::path foreign = temp / ".app.update-cccccccccccc";
    // chown to another user needs root, so the other-user case is set up only when running as
    // root.
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        fs::create_directory(foreign);
        std::ofstream(foreign / "file") << "theirs";
        ASSERT_EQ(::chown(foreign.c_str(), halvix::test::kNobodyUid, halvix::test::kNobodyGid), 0);
    }
    const auto before_outside = snapshot_tree(outside);
    const auto before_installed = snapshot_tree(installed);

    // The expected 2 are left and the empty ffff folder. The held folder, the other user's folder,
    // the link and the file are all skipped.
    EXPECT_EQ(updater::remove_leftover_staging(installed), 2U);

    // symlink_status makes a remaining link count as existing, even one that no longer resolves.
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
    // The child creates a staging folder and then kills itself with SIGKILL, so no destructor or
    // cleanup code runs in it.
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
    // Two entries means app plus the folder the killed child left behind.
    ASSERT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(updater::remove_leftover_staging(installed), 1U);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

// The clean-up enters no mount: what is mounted inside a staging folder (a
// leftover one, one of a running install, the old tree after a swap) stays,
// and so does a mount at a leftover staging folder's own name, whole; only
// the rest goes. What is mounted is another file system (a tmpfs) or a folder
// of the same file system bound there, which has the same device number and
// differs only by its mount. As root, in a fork of the test with a mount
// namespace of its own; the fork writes what it lost to a report.
TEST(UpdateTree, TheCleanUpEntersNoMount) {
    // unshare and mount need root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    ScopedTempDir temp;
    const fs::path installed = temp / "app";
    const fs::path report = temp / "report";
    const struct {
        const char* name;
        const char* folder;
        bool own_file_system;
    } sources[] = {{"another file system", "tmpfs", true}, {"a folder of the same file system", "same", false}};
    enum class Place { InLeftover, InRunningInstall, InOldTree, AtLeftoversName };
    const struct {
        const char* name;
        Place place;
    } places[] = {{"inside a leftover staging folder", Place::InLeftover},
                  {"inside a running install's folder", Place::InRunningInstall},
                  {"inside the old tree after a swap", Place::InOldTree},
                  {"at a leftover staging folder's own name", Place::AtLeftoversName}};

    // All mounts happen in this child, so the test process's mount table never changes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::ofstream out(report);
        // Writes the failed step and errno to the report and exits with 1. The parent then prints
        // the report with its failed exit-status check.
        const auto setup_failed = [&](const std::string& step) {
            out << "setup: " << step << " (" << std::strerror(errno) << ")\n";
            out.close();
            ::_exit(1);
        };
        // Making / recursively private in the new namespace keeps the binds made here from
        // spreading back to the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            setup_failed("a mount namespace");
        }
        for (const auto& source : sources) {
            const fs::path mounted = temp / source.folder;
            fs::create_directories(mounted);
            if (source.own_file_system && ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr) != 0) {
                setup_failed("a tmpfs");
            }
            struct stat outer {}, inner {};
            // Setup is valid only if mounted's device differs from temp's exactly when the source
            // is meant to be a separate file system.
            if (::stat(temp.path().c_str(), &outer) != 0 || ::stat(mounted.c_str(), &inner) != 0 ||
                (outer.st_dev != inner.st_dev) != source.own_file_system) {
                setup_failed(std::string(source.name) + " is not on the file system it should be");
            }
            for (const auto& place : places) {
                // Every place starts with a fresh installed tree and refills mounted, so an
                // earlier loss cannot hide a later one.
                fs::remove_all(installed);
                fs::create_directories(installed / "Contents/mnt");
                std::ofstream(mounted / "file") << "kept";
                fs::create_directories(mounted / "folder");
                std::ofstream(mounted / "folder/file") << "kept";
                std::vector<fs::path> mounts;
                // Records each mount point so it can be detached after the place has been checked.
                const auto bind_at = [&](const fs::path& at) {
                    fs::create_directories(at);
                    if (::mount(mounted.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                        setup_failed("binding " + at.string());
                    }
                    mounts.push_back(at);
                };
                bool rest_went = true;
                switch (place.place) {
                    case Place::InLeftover: {
                        // Left by a killed install.
                        const fs::path left = temp / ".app.update-0123456789ab";
                        fs::create_directories(left / "tree");
                        std::ofstream(left / "tree/file") << "x";
                        // The bind goes under tree/file's folder, so the clean-up must remove
                        // tree/file but stop at the mount.
                        bind_at(left / "tree/Contents/mounted");
                        (void)updater::remove_leftover_staging(installed);
                        rest_went = !fs::exists(left / "tree/file");
                        break;
                    }
                    case Place::InRunningInstall: {
                        // A running install's, removed at its end.
                        auto running = updater::StagingFolder::create(installed);
                        if (!running) setup_failed("a staging folder");
                        std::ofstream(running->path() / "release.tar.gz") << "archive";
                        bind_at(running->path() / "tree/mounted");
                        // remove() ends the running install's hold and deletes its folder, which
                        // contains the mount.
                        running->remove();
                        rest_went = !fs::exists(running->path() / "release.tar.gz");
                        break;
                    }
                    case Place::InOldTree: {
                        // The old tree, mounted into, swapped out and removed.
                        std::ofstream(installed / "old.txt") << "old";
                        bind_at(installed / "Contents/mnt");
                        const auto staged = updater::make_staging_folder(installed);
                        if (!staged) setup_failed("a folder to swap in");
                        std::ofstream(*staged / "new.txt") << "new";
                        if (!updater::swap_in(*staged, installed)) setup_failed("the swap");
                        // After the swap, the old tree with its bind sits at the staging path, so
                        // the bind is recorded there for the unmount.
                        mounts.back() = *staged / "Contents/mnt";
                        rest_went = !fs::exists(*staged / "old.txt") && read_file(installed / "new.txt") == "new";
                        break;
                    }
                    case Place::AtLeftoversName: {
                        // Something mounted where a leftover staging folder
                        // would be: neither emptied nor removed.
                        const fs::path at = temp / ".app.update-00000000abcd";
                        // The mount point itself carries the staging name. The clean-up must
                        // neither empty it nor remove it, and no "rest" is checked here.
                        bind_at(at);
                        (void)updater::remove_leftover_staging(installed);
                        break;
                    }
                }
                // Both a top-level file and one in a subfolder must survive in what was mounted.
                const bool kept = read_file(mounted / "file") == "kept" && read_file(mounted / "folder/file") == "kept";
                if (!kept) out << "lost: " << source.name << ", " << place.name << "\n";
                if (!rest_went) out << "the rest stayed: " << source.name << ", " << place.name << "\n";
                // Detaches in reverse order of mounting. MNT_DETACH lets the unmount succeed even
                // while the mount point is busy.
                for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) (void)::umount2(it->c_str(), MNT_DETACH);
                // Staging-named folders are deleted only after their mounts are detached, so
                // remove_all cannot reach the mounted content.
                for (const auto& entry : fs::directory_iterator(temp.path())) {
                    if (entry.path().filename().string().starts_with(".app.update-")) fs::remove_all(entry.path());
                }
            }
        }
        out.close();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string lost = read_file(report);
    // A nonzero exit means setup failed, and the report says which step.
    ASSERT_EQ(WEXITSTATUS(status), 0) << lost;
    // An empty report means nothing mounted was lost and every unmounted part was removed.
    EXPECT_EQ(lost, "") << "the clean-up entered a mount";
}

TEST(UpdateTree, ExecReplaceRunsTheGivenExecutableInThisProcess) {
    ScopedTempDir temp;
    const fs::path script = temp / "halvix";
    const fs::path marker = temp / "marker";
    // $$ in the script is the shell's process id. It equals child only if exec_replace replaced
    // the child's image instead of starting a new process.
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

    // A relative path is refused, and so is a path that does not exist. In both cases exec_replace
    // returns a failure and the caller keeps running.
    EXPECT_FALSE(updater::exec_replace("relative/halvix", {}));
    EXPECT_FALSE(updater::exec_replace(temp / "missing", {}));
}

}  // namespace
