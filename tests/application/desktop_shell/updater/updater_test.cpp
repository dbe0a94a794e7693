/*
 * Tests the updater end to end against a local test server: check reads a release feed, download
 * fetches and verifies a signed tar.gz into a staging folder beside the installed tree, and
 * install swaps the unpacked release in. The UpdaterTest fixture builds an old tree in a scoped
 * temporary folder and snapshots it, and publish serves a feed and an archive that individual
 * tests may then re-route. expect_untouched compares the tree with that snapshot and checks that
 * nothing but live staging folders sits beside it. handed builds a download without the updater's
 * checks, to show that install verifies again. Later tests cover refusals, installs killed at
 * crash points, the shell-level wrapper and application_folder.
 */
#include "application/desktop_shell/updater/updater.hpp"
#include "application/desktop_shell/updater/shell_updater.hpp"
#include "application/handle/app_config/config.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/crash_child.hpp"
#include "support/eventually.hpp"
#include "support/scoped_temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/update_release.hpp"

namespace fs = std::filesystem;
namespace http = halvix::platform::http;
using halvix::application::desktop_shell::updater::DownloadedUpdate;
using halvix::application::desktop_shell::updater::DownloadEvent;
using halvix::application::desktop_shell::updater::Update;
using halvix::application::desktop_shell::updater::Updater;
using halvix::application::desktop_shell::updater::UpdaterSettings;
using halvix::test::make_tar_gz;
using halvix::test::MinisignKey;
using halvix::test::Reply;
using halvix::test::snapshot_tree;
using halvix::test::TarEntry;
using halvix::test::TestServer;
using halvix::test_support::ScopedTempDir;
using Type = TarEntry::Type;

namespace {

// The feed at kFeedPath points at kArchivePath through server_.url, so tests can count requests to
// each path separately.
constexpr const char* kFeedPath = "/desktop/updater/latest.json";
constexpr const char* kArchivePath = "/releases/halvix-0.4.22.tar.gz";

// A release holds the application folder's contents: the programs and the
// sidecar's files.
constexpr const char* kExecutable = "Contents/MacOS/halvix";

// Two programs with mode 0755, a sidecar file with mode 0644 and a relative symlink inside the
// tree. The post-install snapshot expects exactly these modes and contents.
std::vector<TarEntry> good_release() {
    return {
        {"Contents/", Type::Folder, "", 0755},
        {"Contents/MacOS/halvix", Type::File, "#!/bin/sh\necho 0.4.22\n", 0755},
        {"Contents/MacOS/halvix-node", Type::File, "node 0.4.22", 0755},
        {"Contents/Resources/sidecar/index.mjs", Type::File, "// sidecar 0.4.22", 0644},
        {"Contents/Resources/sidecar/current", Type::Symlink, "index.mjs", 0777},
    };
}

class UpdaterTest : public ::testing::Test {
protected:
    // The old tree holds a file and a symlink that the release lacks, so a successful install can
    // be seen to drop old entries. before_ is taken last, so it covers everything created here.
    UpdaterTest() {
        fs::create_directories(installed() / "Contents/MacOS");
        fs::create_directories(installed() / "Contents/Resources/sidecar");
        write(installed() / kExecutable, "#!/bin/sh\necho 0.4.21\n", fs::perms::owner_all | fs::perms::group_read);
        write(installed() / "Contents/MacOS/halvix-node", "node 0.4.21", fs::perms::owner_all);
        write(installed() / "Contents/Resources/sidecar/index.mjs", "// sidecar 0.4.21", fs::perms::owner_read | fs::perms::owner_write);
        write(installed() / "Contents/Resources/only-in-0.4.21.txt", "old", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink("MacOS/halvix", installed() / "Contents/link-to-halvix");
        before_ = snapshot_tree(installed());
    }

    // Permissions are set explicitly after writing, so the modes recorded in the snapshot do not
    // depend on the process umask.
    static void write(const fs::path& path, const std::string& text, fs::perms perms) {
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, perms);
    }

    [[nodiscard]] fs::path installed() const { return temp_ / "Halvix"; }

    // Serves a feed offering `version` and an archive of `entries` signed by `signer`.
    void publish(const std::string& version, const std::string& archive, const std::string& signature) {
        // archive_ keeps the served bytes, so tests can compare the downloaded file and sum
        // progress chunks against its size.
        archive_ = archive;
        // Both listed platform keys carry the same URL and signature, so the outcome does not
        // depend on which of the two the updater picks.
        server_.route("GET", kFeedPath,
                      Reply::json(200, {{"version", version},
                                        {"notes", "fixes"},
                                        {"pub_date", "2026-12-01T09:00:00Z"},
                                        {"platforms",
                                         {{"linux-x86_64", {{"url", server_.url(kArchivePath)}, {"signature", signature}}},
                                          {"linux-aarch64", {{"url", server_.url(kArchivePath)}, {"signature", signature}}}}}}));
        // Tests that route this path again after publish, as the cut-short and 404 cases do, rely
        // on the later reply taking effect.
        server_.route("GET", kArchivePath, Reply::text(200, archive, "application/gzip"));
    }

    // Signs the exact archive bytes with signer. Passing a key other than the one given to the
    // updater produces a signature the updater must reject.
    void publish(const std::string& version, const std::vector<TarEntry>& entries, const MinisignKey& signer) {
        const auto archive = make_tar_gz(entries);
        publish(version, archive, signer.sign_base64(archive));
    }

    [[nodiscard]] Updater make_updater(const std::string& public_key) const { return Updater(settings_with(public_key)); }

    // The feed comes from the test server, a fixed User-Agent is added to every request, and
    // 0.4.21 is the version that versions in the feed are compared against. Tests may still change
    // fields such as max_archive_bytes before building an Updater.
    [[nodiscard]] UpdaterSettings settings_with(const std::string& public_key) const {
        UpdaterSettings settings;
        settings.public_key = public_key;
        settings.feed_url = server_.url(kFeedPath);
        settings.headers = http::Headers{{"User-Agent", "Halvix/0.4.21"}};
        settings.current_version = "0.4.21";
        settings.installed_tree = installed();
        return settings;
    }

    // The installed tree is byte for byte as before and nothing was left beside
    // it (but the staging folders of `held` downloads that still live).
    void expect_untouched(std::size_t held = 0) const {
        EXPECT_EQ(snapshot_tree(installed()), before_);
        // Collects every name beside the installed tree. Up to `held` staging folders are skipped,
        // each one decrementing held. For example, expect_untouched(1) with one staging folder
        // takes held from 1 to 0 and leaves beside as {"Halvix"}.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            const std::string name = entry.path().filename();
            if (held > 0 && name.starts_with(".Halvix.update-")) {
                --held;
                continue;
            }
            beside.push_back(name);
        }
        EXPECT_EQ(beside, std::vector<std::string>{"Halvix"});
        // A nonzero held at this point means fewer staging folders existed than the caller said
        // were still alive.
        EXPECT_EQ(held, 0U) << "a held download's staging folder is missing";
    }

    // A download of `bytes` as the updater keeps one (a file in a staging folder
    // beside the installed tree), without the updater's checks: what install
    // must check again.
    [[nodiscard]] DownloadedUpdate handed(const std::string& version, const std::string& bytes) const {
        // The staging folder is created beside the installed tree, and shared ownership ties its
        // life to the DownloadedUpdate. Calls such as install(update, handed(...)) are followed by
        // expect_untouched() with no held folders, so the folder is gone once that temporary
        // handle is destroyed.
        auto staging = halvix::platform::updater::StagingFolder::create(installed());
        EXPECT_TRUE(staging) << staging.error();
        DownloadedUpdate downloaded{version, std::make_shared<halvix::platform::updater::StagingFolder>(std::move(*staging))};
        std::ofstream(downloaded.archive(), std::ios::binary) << bytes;
        return downloaded;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ScopedTempDir temp_;
    TestServer server_;
    // Initialised from server_, so it must stay declared after server_. It holds the scoped client
    // options for the fixture's whole life.
    std::unique_ptr<http::ScopedClientOptions> trust_ = server_.trust();
    // A fresh signing key per test, whose public part is what make_updater receives.
    MinisignKey key_ = MinisignKey::generate();
    std::string archive_;
    std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, InstallsANewerSignedReleaseInPlaceOfTheOldTree) {
    publish("0.4.22", good_release(), key_);
    const auto updater = make_updater(key_.public_key_compiled());

    // Headers passed to check are sent alongside those from the settings, as the feed request
    // asserts below.
    const auto offered = updater.check(http::Headers{{"X-Halvix-Profile", "organization"}});
    ASSERT_TRUE(offered) << offered.error();
    // The outer expected reports failure, and the inner optional is empty when the feed offers
    // nothing newer.
    ASSERT_TRUE(offered->has_value());
    const Update& update = **offered;
    EXPECT_EQ(update.version, "0.4.22");
    EXPECT_EQ(update.date, "2026-12-01T09:00:00Z");
    EXPECT_EQ(update.notes, "fixes");
    const auto feed_request = server_.requests_to(kFeedPath).at(0);
    EXPECT_EQ(feed_request.header("X-Halvix-Profile"), "organization");
    EXPECT_EQ(feed_request.header("User-Agent"), "Halvix/0.4.21");

    std::vector<DownloadEvent> events;
    const auto downloaded = updater.download(update, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(read(downloaded->archive()), archive_);
    EXPECT_EQ(downloaded->archive().parent_path().parent_path(), temp_.path()) << "beside the installed tree";
    // At least Started, one Progress and Finished. Started carries the full content length, and
    // the Progress chunk lengths in between add up to the archive size.
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length, archive_.size());
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::size_t sum = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
        sum += events[i].chunk_length;
    }
    EXPECT_EQ(sum, archive_.size());
    // A successful download leaves exactly one staging folder beside an unchanged tree.
    expect_untouched(1);  // downloading alone changes nothing but its staging folder

    const auto installed_result = updater.install(update, *downloaded);
    ASSERT_TRUE(installed_result) << installed_result.error();
    // Snapshot values read "kind mode content", as in "file 755 ..." or "link 777 target".
    const auto after = snapshot_tree(installed());
    // The whole folder is the release's: the programs, the sidecar's
    // files, and nothing of the old one.
    EXPECT_EQ(after.at(kExecutable), "file 755 #!/bin/sh\necho 0.4.22\n");
    EXPECT_EQ(after.at("Contents/MacOS/halvix-node"), "file 755 node 0.4.22");
    EXPECT_EQ(after.at("Contents/Resources/sidecar/index.mjs"), "file 644 // sidecar 0.4.22");
    EXPECT_EQ(after.at("Contents/Resources/sidecar/current"), "link 777 index.mjs");
    EXPECT_EQ(after.count("Contents/Resources/only-in-0.4.21.txt"), 0U);
    EXPECT_EQ(after.count("Contents/link-to-halvix"), 0U);
    // After install only the application folder remains, with no staging folder beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(updater.installed_executable(), installed() / kExecutable);
}

TEST_F(UpdaterTest, DownloadAndInstallInOneStepAndALegacySignature) {
    const auto archive = make_tar_gz(good_release());
    // An unprehashed (legacy) signature is still accepted. "v0.5.0-rc.1", with its v prefix and
    // pre-release tag, still counts as newer than 0.4.21.
    publish("v0.5.0-rc.1", archive, key_.sign_base64(archive, /*prehashed=*/false));
    const auto updater = make_updater(key_.public_key_compiled());
    const auto offered = updater.check();
    ASSERT_TRUE(offered && offered->has_value());
    // A null progress callback is allowed, and download and install happen in one call.
    const auto result = updater.download_and_install(**offered, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(snapshot_tree(installed()).at(kExecutable), "file 755 #!/bin/sh\necho 0.4.22\n");
}

TEST_F(UpdaterTest, OffersNothingForTheSameOrAnOlderVersion) {
    // Equal, build-suffixed, v-prefixed, pre-release and older versions are all not newer than
    // 0.4.21. check succeeds but offers nothing for each of them.
    for (const std::string version : {"0.4.21", "0.4.21+build.7", "0.4.20", "0.4.21-beta", "0.3.99", "v0.4.21"}) {
        publish(version, good_release(), key_);
        const auto updater = make_updater(key_.public_key_compiled());
        const auto offered = updater.check();
        ASSERT_TRUE(offered) << version << ": " << offered.error();
        EXPECT_FALSE(offered->has_value()) << version;
        // A handle made up for that version is refused too: the signature does not bind the version.
        Update update{version, std::nullopt, std::nullopt, server_.url(kArchivePath), key_.sign_base64(archive_)};
        EXPECT_FALSE(updater.download(update, nullptr)) << version;
        EXPECT_FALSE(updater.install(update, handed(version, archive_))) << version;
        expect_untouched();
    }
    // Every version is refused before any archive request, whether offered by check or handed in
    // directly.
    EXPECT_EQ(server_.requests_to(kArchivePath).size(), 0U);
}

TEST_F(UpdaterTest, NoContentFromTheFeedMeansNoRelease) {
    // An empty 204 answer is a successful check with no release, not an error.
    server_.route("GET", kFeedPath, Reply::empty(204));
    const auto offered = make_updater(key_.public_key_compiled()).check();
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_FALSE(offered->has_value());
}

TEST_F(UpdaterTest, WithoutAKeyNothingIsFetchedOrInstalled) {
    publish("0.4.22", good_release(), key_);
    const Update update{"0.4.22", std::nullopt, std::nullopt, server_.url(kArchivePath), key_.sign_base64(archive_)};
    // An empty, whitespace-only or malformed key makes every call fail. The server sees no request
    // at all, so the key is rejected before any network use.
    for (const std::string key : {"", " \n\t ", "not a key"}) {
        const auto updater = make_updater(key);
        EXPECT_FALSE(updater.check()) << key;
        EXPECT_FALSE(updater.download(update, nullptr)) << key;
        EXPECT_FALSE(updater.download_and_install(update, nullptr)) << key;
        const auto installed_result = updater.install(update, handed("0.4.22", archive_));
        ASSERT_FALSE(installed_result) << key;
        expect_untouched();
    }
    EXPECT_EQ(make_updater("").check().error(), "the updater has no signing key");
    EXPECT_EQ(server_.request_count(), 0U);
}

TEST_F(UpdaterTest, RefusedReleasesLeaveTheInstalledTreeUntouched) {
    const auto other_key = MinisignKey::generate();
    const auto good = make_tar_gz(good_release());
    const auto with = [](std::vector<TarEntry> extra) {
        auto entries = good_release();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // fails_at_download marks signature faults, which download catches. The others verify at
    // download and are refused only at install, when the archive's entries are examined. An empty
    // signature means a correct signature by key_.
    struct Case {
        const char* name;
        std::string archive;
        std::string signature;
        bool fails_at_download;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"signed by another key", good, other_key.sign_base64(good), true, "made with another key"},
        {"signature of other bytes", good, key_.sign_base64(good + "x"), true, "does not verify"},
        {"legacy signature of other bytes", good, key_.sign_base64("x", false), true, "does not verify"},
        {"not a signature", good, "bm90IGEgc2lnbmF0dXJl", true, "not a minisign signature file"},
        {"../x entry", make_tar_gz(with({{"../x", Type::File, "x"}})), "", false, "leaves the application folder"},
        {"absolute entry", make_tar_gz(with({{"/tmp/halvix-updater-absolute", Type::File, "x"}})), "", false,
         "leaves the application folder"},
        {"link pointing outside", make_tar_gz(with({{"Contents/escape", Type::Symlink, "../../x"}})), "", false,
         "points outside the application"},
        {"hard link pointing outside", make_tar_gz(with({{"Contents/escape", Type::Hardlink, "../x"}})), "", false,
         "points outside the application"},
        {"no executable", make_tar_gz({{"README", Type::File, "x"}}), "", false, "holds no executable"},
        {"executable at the root only", make_tar_gz({{"halvix", Type::File, "#!/bin/sh\n", 0755}}), "", false,
         "holds no executable"},
        {"not an archive", "plain bytes, signed", "", false, "the release archive was refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with an empty signature are signed correctly, so only the archive content can make
        // them fail.
        publish("0.4.22", c.archive, c.signature.empty() ? key_.sign_base64(c.archive) : c.signature);
        const auto updater = make_updater(key_.public_key_compiled());
        const auto offered = updater.check();
        ASSERT_TRUE(offered && offered->has_value());
        auto downloaded = updater.download(**offered, nullptr);
        if (c.fails_at_download) {
            ASSERT_FALSE(downloaded);
            EXPECT_NE(downloaded.error().find("the release archive was refused"), std::string::npos) << downloaded.error();
            EXPECT_NE(downloaded.error().find(c.reason), std::string::npos) << downloaded.error();
            // Bytes handed in directly are checked again at install.
            EXPECT_FALSE(updater.install(**offered, handed("0.4.22", c.archive)));
        } else {
            ASSERT_TRUE(downloaded) << downloaded.error();
            const auto result = updater.install(**offered, *downloaded);
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
            // Dropping the download handle removes its staging folder, which the
            // expect_untouched() call with no held folders requires.
            downloaded = std::unexpected(std::string("dropped"));
        }
        expect_untouched();
        // Entries such as "../x" must not have landed beside the installed tree.
        EXPECT_FALSE(fs::exists(temp_ / "x"));
    }
    EXPECT_FALSE(fs::exists("/tmp/halvix-updater-absolute"));
}

TEST_F(UpdaterTest, ADownloadCutShortIsRefused) {
    publish("0.4.22", good_release(), key_);
    // Half the body is served under the full Content-Length, so the transfer ends short of what
    // was promised.
    const std::string half = archive_.substr(0, archive_.size() / 2);
    server_.route("GET", kArchivePath,
                  Reply::text(200, half, "application/gzip")
                      .with_header("Content-Length", std::to_string(archive_.size())));
    const auto updater = make_updater(key_.public_key_compiled());
    const auto offered = updater.check();
    ASSERT_TRUE(offered && offered->has_value());
    std::vector<DownloadEvent::Kind> kinds;
    const auto downloaded = updater.download(**offered, [&](const DownloadEvent& e) { kinds.push_back(e.kind); });
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().find("could not be downloaded"), std::string::npos) << downloaded.error();
    // A short download never emits Finished, and installing the half archive is refused.
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), DownloadEvent::Kind::Finished) == kinds.end());
    EXPECT_FALSE(updater.install(**offered, handed("0.4.22", half)));
    expect_untouched();
}

TEST_F(UpdaterTest, FeedAndArchiveFailuresAreErrors) {
    const auto updater = make_updater(key_.public_key_compiled());
    // A 500 answer yields an error quoting the status line. Non-JSON feeds, feeds with no matching
    // platform and a non-version "latest" are also errors rather than empty offers.
    server_.route("GET", kFeedPath, Reply::text(500, "down"));
    EXPECT_EQ(updater.check().error(), "the release feed answered 500 Internal Server Error");
    server_.route("GET", kFeedPath, Reply::text(200, "not json"));
    EXPECT_FALSE(updater.check());
    server_.route("GET", kFeedPath, Reply::json(200, {{"version", "0.4.22"}, {"platforms", {{"windows-x86_64", {}}}}}));
    EXPECT_FALSE(updater.check());
    server_.route("GET", kFeedPath, Reply::json(200, {{"version", "latest"}, {"platforms", nlohmann::json::object()}}));
    EXPECT_FALSE(updater.check());

    publish("0.4.22", good_release(), key_);
    server_.route("GET", kArchivePath, Reply::text(404, "gone"));
    const auto offered = updater.check();
    ASSERT_TRUE(offered && offered->has_value());
    EXPECT_EQ(updater.download(**offered, nullptr).error(), "the release archive answered 404 Not Found");
    Update plain = **offered;
    // An http URL is refused with its own error, even for an otherwise valid offer.
    plain.url = "http://127.0.0.1:9/release.tar.gz";
    EXPECT_EQ(updater.download(plain, nullptr).error(), "the release archive's address is not https");
    expect_untouched();
}

// The archive goes to a file as it arrives, and a refusal leaves no file: an
// archive over the limit without a Content-Length is refused at the limit, and
// so is one whose signature does not verify, at its end.
TEST_F(UpdaterTest, ARefusedDownloadLeavesNoFileBehind) {
    // 256 KiB of bytes computed from each index, signed but not a real archive. Served chunked
    // with no Content-Length, so the limit can only be enforced while the bytes stream in.
    std::string large(256 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761U) >> 11);
    publish("0.4.22", large, key_.sign_base64(large));
    server_.route("GET", kArchivePath,
                  Reply::text(200, large, "application/gzip").with_header("Transfer-Encoding", "chunked"));
    auto settings = settings_with(key_.public_key_compiled());
    // The 64 KiB limit appears in the error as 65536 bytes, and fewer bytes than that reach the
    // callback.
    settings.max_archive_bytes = 64 * 1024;
    const Updater limited(settings);
    const auto offered = limited.check();
    ASSERT_TRUE(offered && offered->has_value());
    std::uint64_t received = 0;
    const auto over = limited.download(**offered, [&](const DownloadEvent& e) { received += e.chunk_length; });
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().find("larger than the limit of 65536 bytes"), std::string::npos) << over.error();
    EXPECT_LE(received, 64U * 1024U);
    expect_untouched();

    // Both signature refusals come only after the whole body is read. Three archive requests in
    // total are expected: the limited one and these two.
    const auto other = MinisignKey::generate();
    publish("0.4.22", large, other.sign_base64(large));
    const auto updater = make_updater(key_.public_key_compiled());
    const auto refused = updater.download(**updater.check(), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the release archive was refused: the signature was made with another key");
    publish("0.4.22", large, key_.sign_base64(large + "x"));
    const auto changed = updater.download(**updater.check(), nullptr);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "the release archive was refused: the signature does not verify");
    EXPECT_EQ(server_.requests_to(kArchivePath).size(), 3U);
    expect_untouched();
}

// An install killed while it unpacks, or right after the swap, leaves its
// staging folder (a partial new tree, or the whole old one) beside the
// application: the next start removes it, and so does the next download.
TEST_F(UpdaterTest, WhatAKilledInstallLeftGoesAtTheNextStartAndTheNextDownload) {
    publish("0.4.22", good_release(), key_);
    const auto updater = make_updater(key_.public_key_compiled());
    const auto offered = updater.check();
    ASSERT_TRUE(offered && offered->has_value());
    // Lists names beside the installed tree other than the tree itself, that is, staging folders
    // left by killed installs.
    const auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            if (entry.path().filename() != "Halvix") names.push_back(entry.path().filename());
        }
        return names;
    };

    // Killed while it unpacks: the installed tree is as it was.
    ASSERT_EQ(halvix::test::run_until_crash_point(
                  "update.unpacking", [&] { return updater.download_and_install(**offered, nullptr).has_value(); }),
              halvix::test::ChildEnd::KilledAtPoint);
    EXPECT_EQ(snapshot_tree(installed()), before_);
    ASSERT_EQ(leftovers().size(), 1U);
    EXPECT_TRUE(fs::exists(temp_ / leftovers().at(0) / "release.tar.gz"));
    // The next start: the shell's updater, made at start, removes it.
    const auto shell = halvix::application::desktop_shell::updater::make_shell_updater(settings_with(key_.public_key_compiled()));
    ASSERT_NE(shell, nullptr);
    EXPECT_TRUE(halvix::test_support::eventually([&] { return leftovers().empty(); }, std::chrono::seconds(10)));
    expect_untouched();

    // Killed once the new tree is in: the old one is left in the staging folder.
    ASSERT_EQ(halvix::test::run_until_crash_point(
                  "update.swapped", [&] { return updater.download_and_install(**offered, nullptr).has_value(); }),
              halvix::test::ChildEnd::KilledAtPoint);
    EXPECT_EQ(snapshot_tree(installed()).at(kExecutable), "file 755 #!/bin/sh\necho 0.4.22\n");
    ASSERT_EQ(leftovers().size(), 1U);
    const std::string old_one = leftovers().at(0);
    EXPECT_EQ(snapshot_tree(temp_ / old_one / "tree").at("Contents/Resources/only-in-0.4.21.txt"), "file 600 old");
    // The next download removes it before it makes its own.
    const auto downloaded = updater.download(**offered, nullptr);
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_EQ(leftovers().size(), 1U);
    EXPECT_NE(leftovers().at(0), old_one);
    EXPECT_EQ(downloaded->archive().parent_path().filename(), leftovers().at(0));
}

}  // namespace

// The page reaches the updater through the shell: check, download (kept until
// install) and install, with the progress events passed on.
TEST_F(UpdaterTest, TheShellsUpdaterChecksDownloadsAndInstalls) {
    // An empty public key makes make_shell_updater return null instead of an updater.
    EXPECT_EQ(halvix::application::desktop_shell::updater::make_shell_updater(settings_with("")), nullptr);

    publish("0.4.22", good_release(), key_);
    const auto shell = halvix::application::desktop_shell::updater::make_shell_updater(settings_with(key_.public_key_compiled()));
    ASSERT_NE(shell, nullptr);
    // The shell's offer also carries current_version, taken from the settings, and passes the
    // extra header on to the feed request.
    const auto offered = shell->check({{"X-Halvix-Profile", "organization"}});
    ASSERT_TRUE(offered && offered->has_value());
    EXPECT_EQ((*offered)->version, "0.4.22");
    EXPECT_EQ((*offered)->current_version, "0.4.21");
    EXPECT_EQ(server_.requests_to(kFeedPath).at(0).header("X-Halvix-Profile"), "organization");

    // Installing before a download is refused and changes nothing.
    EXPECT_FALSE(shell->install(**offered));
    expect_untouched();

    using ShellEvent = halvix::application::handle::DownloadEvent;
    std::vector<ShellEvent::Kind> kinds;
    std::uint64_t sum = 0;
    const auto downloaded = shell->download(**offered, [&](const ShellEvent& e) {
        kinds.push_back(e.kind);
        sum += e.chunk_length;
    });
    ASSERT_TRUE(downloaded) << downloaded.error();
    ASSERT_GE(kinds.size(), 3U);
    EXPECT_EQ(kinds.front(), ShellEvent::Kind::Started);
    EXPECT_EQ(kinds.back(), ShellEvent::Kind::Finished);
    EXPECT_EQ(sum, archive_.size());
    expect_untouched(1);

    // install takes only the offer. It uses the download the shell kept from the call above, and
    // the tree then holds the new release.
    const auto installed_result = shell->install(**offered);
    ASSERT_TRUE(installed_result) << installed_result.error();
    EXPECT_EQ(snapshot_tree(installed()).at(kExecutable), "file 755 #!/bin/sh\necho 0.4.22\n");
}

// An update replaces the application folder that holds the running executable;
// an executable outside one gets an updater that refuses every call.
TEST(ApplicationFolderTest, IsTheFolderAboveContentsMacOs) {
    using halvix::application::desktop_shell::updater::application_folder;
    // The application folder is the parent of "Contents/MacOS". Relative paths, a Contents folder
    // at the root, and any other middle folders give no folder.
    EXPECT_EQ(application_folder("/opt/x/Halvix/Contents/MacOS/halvix"), fs::path("/opt/x/Halvix"));
    for (const char* elsewhere : {"/usr/bin/halvix", "Halvix/Contents/MacOS/halvix", "/Contents/MacOS/halvix",
                                  "/opt/Halvix/MacOS/halvix", "/opt/Halvix/Contents/bin/halvix"}) {
        EXPECT_FALSE(application_folder(elsewhere)) << elsewhere;
    }

    const MinisignKey key = MinisignKey::generate();
    const auto config = halvix::application::handle::app_config::build_with(
        {.feed = "https://127.0.0.1:1/desktop/updater/latest.json", .public_key = key.public_key_compiled()});
    ASSERT_TRUE(config) << config.error();
    // An executable outside an application folder still gets an updater, but its check fails with
    // a fixed message.
    const auto outside = halvix::application::desktop_shell::updater::make_shell_updater(*config, "/usr/bin/halvix");
    ASSERT_NE(outside, nullptr);
    const auto checked = outside->check({});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the application does not run from an application folder");

    const auto keyless = halvix::application::handle::app_config::build_with(
        {.feed = "https://127.0.0.1:1/desktop/updater/latest.json", .public_key = ""});
    ASSERT_TRUE(keyless) << keyless.error();
    // A config without a key gives no updater, even for an executable inside an application
    // folder.
    EXPECT_EQ(halvix::application::desktop_shell::updater::make_shell_updater(*keyless, "/opt/Halvix/Contents/MacOS/halvix"), nullptr);
}
