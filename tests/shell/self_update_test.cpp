// The silent self-update through the whole application: a build of the
// application with an updater key of the test build's own (tests/CMakeLists.txt)
// checks a release feed on the loopback, downloads, installs and restarts.
//
// The application's sidecar binds the application's fixed port, so these
// tests are disabled in the discovered list and registered apart (tests/CMakeLists.txt):
// as root each in a network namespace of its own, else holding the port's
// resource lock.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "shell/desktop_application.hpp"
#include "support/test_server.hpp"
#include "support/update_release.hpp"

namespace halvix::test_shell {
namespace {

using Json = nlohmann::json;

constexpr const char* kOldVersion = "0.4.21";
constexpr const char* kNewVersion = "0.4.22";
constexpr const char* kFeedPath = "/desktop/updater/latest.json";
constexpr const char* kArchivePath = "/releases/halvix-0.4.22-linux.tar.gz";
constexpr const char* kAttemptedVersionKey = "halvix.autoUpdate.attemptedVersion";
// UTF-8 and UTF-16LE (the web view's storage keeps either).
bool holds_text(const std::string& bytes, std::string_view text) {
    std::string wide;
    for (const char c : text) {
        wide.push_back(c);
        wide.push_back('\0');
    }
    return bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// True when some file below `folder` holds both texts.
bool stored_below(const fs::path& folder, std::string_view key, std::string_view value) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        const std::string bytes = read_file(it->path());
        if (holds_text(bytes, key) && holds_text(bytes, value)) return true;
    }
    return false;
}

class DesktopSelfUpdate : public DesktopApplication {
protected:
    void SetUp() override {
        DesktopApplication::SetUp();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
        // In the test's own network namespace: the feed's port is compiled in.
        feed_server = std::make_unique<test::TestServer>(test::Scheme::Https, HALVIX_TEST_FEED_PORT);
        if (!trust_test_authority(feed().ca_file(), home.path())) {
            GTEST_SKIP() << "trusting the test authority needs a mount namespace (root)";
        }
        stage_installed();
        stage_release();
        executable = installed() / "Contents/MacOS/halvix";
    }

    [[nodiscard]] fs::path installed() const { return apps / "Halvix"; }
    [[nodiscard]] fs::path release() const { return releases / "Halvix"; }

    // Version A as installed: the staged application tree with the keyed
    // executable, and a file only this version has.
    void stage_installed() const {
        fs::copy(HALVIX_APP_ROOT, installed(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(installed() / "Contents/MacOS/halvix");
        fs::copy_file(HALVIX_KEYED_EXECUTABLE, installed() / "Contents/MacOS/halvix");
        std::ofstream(installed() / "Contents/Resources/only-in-0.4.21.txt") << "old";
    }

    // Version B: the same programs (a link out of the folder is no part of a
    // release: the runtime is a script that starts the machine's), a sidecar
    // file of its own, and nothing of A's own.
    void stage_release() const {
        fs::copy(installed(), release(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(release() / "Contents/Resources/only-in-0.4.21.txt");
        const fs::path node = release() / "Contents/MacOS/halvix-node";
        const fs::path machine_node = fs::read_symlink(node);
        fs::remove(node);
        std::ofstream(node) << "#!/bin/sh\nexec " << machine_node.string() << " \"$@\"\n";
        fs::permissions(node, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(release() / "Contents/Resources/sidecar/release.txt") << kNewVersion;
    }

    // Serves B's archive, signed by `signer`, as the feed's newer release.
    void publish(const test::MinisignKey& signer) {
        const std::string archive = test::make_tar_gz(test::tree_entries(release()));
        const std::string signature = signer.sign_base64(archive);
        const Json entry = {{"url", feed().url(kArchivePath)}, {"signature", signature}};
        feed().route("GET", std::string(kFeedPath),
                   test::Reply::json(200, {{"version", kNewVersion},
                                          {"notes", "fixes"},
                                          {"pub_date", "2026-12-01T09:00:00Z"},
                                          {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}}));
        feed().route("GET", std::string(kArchivePath), test::Reply::text(200, archive, "application/gzip"));
    }

    [[nodiscard]] static test::MinisignKey build_key() {
        return test::MinisignKey::from_text(read_file(HALVIX_TEST_KEY_PAIR));
    }

    [[nodiscard]] fs::path web_data() const { return home / "data" / "cloud.halvix.desktop.v2" / "webview"; }

    [[nodiscard]] test::TestServer& feed() const { return *feed_server; }

    // Whether the application has started a second time, now from the
    // installed folder's executable (B's, once the update is in place).
    [[nodiscard]] bool runs_again_from_release(const AppProcess& app) const {
        struct stat running {};
        struct stat on_disk {};
        return occurrences(app_log(), kStarted) == 2 &&
               ::stat(fmt::format("/proc/{}/exe", app.pid()).c_str(), &running) == 0 &&
               ::stat(executable.c_str(), &on_disk) == 0 && running.st_ino == on_disk.st_ino;
    }

    // Whether the sidecar has started a second time, and runs the installed
    // folder's script.
    [[nodiscard]] bool sidecar_runs_again_from_installed(const AppProcess& app) const {
        if (occurrences(child_log(), kSidecarListening) < 2) return false;
        for (const ProcessEntry& entry : descendants(app.pid())) {
            const std::string line = command_line(entry.pid);
            if (line.find(kSidecarScript) != std::string::npos &&
                line.find(installed().string() + "/") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The application's window process, once it runs.
    [[nodiscard]] static std::optional<pid_t> window_process(const AppProcess& app) {
        for (const ProcessEntry& entry : descendants(app.pid())) {
            if (command_line(entry.pid).find("halvix-window") != std::string::npos) return entry.pid;
        }
        return std::nullopt;
    }

    // Starts the application hidden, its install held at `point` until the
    // test writes `let_go` (it writes "<let_go>.reached" once there), and
    // waits for its window process.
    void launch_held(const std::string& point, const fs::path& let_go, std::unique_ptr<AppProcess>& app,
                     std::optional<pid_t>& window) {
        auto env = environment();
        env["HALVIX_TEST_HOLD_AT"] = point;
        env["HALVIX_TEST_HOLD_UNTIL"] = let_go.string();
        auto started = AppProcess::start(executable, {"--hidden-startup"}, env);
        ASSERT_TRUE(started.has_value()) << started.error();
        app = std::move(*started);
        ASSERT_TRUE(eventually([&] { return (window = window_process(*app)).has_value(); })) << app->output();
    }

    std::unique_ptr<test::TestServer> feed_server;
    test_support::ScopedTempDir apps{"halvix-apps-"};
    test_support::ScopedTempDir releases{"halvix-release-"};
};

// The page's loop finds the newer release, downloads it, takes the install
// gate, stores the version, installs it and restarts: the whole application
// folder is B's, the application runs again from it, and its page, finding
// the version stored, leaves it at that.
TEST_F(DesktopSelfUpdate, DISABLED_ReplacesTheApplicationFolder) {
    publish(build_key());
    const auto expected = test::snapshot_tree(release());
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);

    ASSERT_TRUE(feed().wait_for_requests(2, 120s)) << app->output() << app_log();
    const auto check = feed().requests_to(kFeedPath).at(0);
    EXPECT_EQ(check.header("X-Halvix-Profile"), "organization");
    EXPECT_EQ(check.header("User-Agent"), fmt::format("Halvix/{}", kOldVersion));

    // Started again in place of itself, from B's executable.
    ASSERT_TRUE(eventually([&] { return runs_again_from_release(*app); }, 180s)) << app->output() << app_log();
    EXPECT_EQ(test::snapshot_tree(installed()), expected) << "the whole folder is the release's";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1)
        << "nothing is left beside the folder";
    EXPECT_NE(app_log().find("\"message\":\"Update installed\""), std::string::npos) << app_log();

    // Its sidecar, started again, runs the new folder's script.
    EXPECT_TRUE(eventually([&] { return sidecar_runs_again_from_installed(*app); }, 60s)) << app->output() << child_log();

    // The version tried is stored; the new page checks again and tries it no more.
    EXPECT_TRUE(eventually([&] { return stored_below(web_data(), kAttemptedVersionKey, kNewVersion); }, 30s));
    EXPECT_TRUE(feed().wait_for_requests(3, 60s)) << "the restarted page checks again";
    EXPECT_EQ(feed().requests_to(kArchivePath).size(), 1u) << "and does not download the stored version again";
    terminate(*app);
}

// A release signed with another key is refused at the download: the installed
// folder stays byte for byte, and the log says why.
TEST_F(DesktopSelfUpdate, DISABLED_RefusesAReleaseSignedWithAnotherKey) {
    publish(test::MinisignKey::generate());
    const auto before = test::snapshot_tree(installed());
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);

    const auto refused = [&] {
        const std::string log = app_log();
        return log.find("\"message\":\"Update download failed\"") != std::string::npos &&
               log.find("made with another key") != std::string::npos;
    };
    ASSERT_TRUE(eventually(refused, 180s)) << app->output() << app_log();
    EXPECT_EQ(feed().requests_to(kArchivePath).size(), 1u);
    EXPECT_EQ(occurrences(app_log(), "Update download failed"), 1u) << "logged once";
    EXPECT_EQ(test::snapshot_tree(installed()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(stored_below(web_data(), kAttemptedVersionKey, kNewVersion)) << "nothing was stored";
    EXPECT_EQ(occurrences(app_log(), kStarted), 1u) << "no restart";
    terminate(*app);
}

// The install succeeds, and the window process dies before the page can ask
// for the restart (it is stopped while the release unpacks, and killed once
// the install is logged): the application comes back from the new folder all
// the same, and nothing is left beside it.
TEST_F(DesktopSelfUpdate, DISABLED_ComesBackWhenTheWindowDiesAfterTheInstall) {
    publish(build_key());
    const auto expected = test::snapshot_tree(release());
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    std::optional<pid_t> window;
    ASSERT_TRUE(eventually([&] { return (window = window_process(*app)).has_value(); })) << app->output();

    // The page asked for the install once the release unpacks beside the folder.
    const auto unpacking = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(apps.path(), error)) {
            if (entry.path().filename().string().starts_with(".Halvix.update-") && fs::exists(entry.path() / "tree", error)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(eventually(unpacking, 180s)) << app->output() << app_log();
    ASSERT_EQ(::kill(*window, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return app_log().find("\"message\":\"Update installed\"") != std::string::npos; }, 120s))
        << app->output() << app_log();
    ASSERT_EQ(::kill(*window, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return runs_again_from_release(*app); }, 180s)) << app->output() << app_log();
    EXPECT_NE(app_log().find("the window process ended after an update was installed"), std::string::npos) << app_log();
    EXPECT_EQ(test::snapshot_tree(installed()), expected) << "the whole folder is the release's";
    EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1)
        << "nothing is left beside the folder";
    // The new window is up: the application runs as before.
    EXPECT_TRUE(eventually([&] {
        for (const ProcessEntry& entry : descendants(app->pid())) {
            if (entry.pid != *window && command_line(entry.pid).find("halvix-window") != std::string::npos) return true;
        }
        return false;
    })) << app->output();
    // And so is its sidecar.
    EXPECT_TRUE(eventually([&] { return occurrences(child_log(), kSidecarListening) >= 2; }, 60s))
        << app->output() << child_log();
    terminate(*app);
}

// The window process dies once the new folder is in place while the old one
// is still being removed (the install is held between the two): the
// application comes back from the new folder all the same, and what the
// removal left goes at its next start.
TEST_F(DesktopSelfUpdate, DISABLED_ComesBackWhenTheWindowDiesWhileTheOldFolderGoes) {
    publish(build_key());
    const auto expected = test::snapshot_tree(release());
    const fs::path let_go = home / "let-go";
    std::unique_ptr<AppProcess> app;
    std::optional<pid_t> window;
    ASSERT_NO_FATAL_FAILURE(launch_held("update.swapped", let_go, app, window));

    // The new folder is in; the old one waits in the staging folder.
    ASSERT_TRUE(eventually([&] { return fs::exists(let_go.string() + ".reached"); }, 180s)) << app->output() << app_log();
    EXPECT_TRUE(fs::exists(installed() / "Contents/Resources/sidecar/release.txt"));
    bool old_folder_waits = false;
    for (const auto& entry : fs::directory_iterator(apps.path())) {
        if (fs::exists(entry.path() / "tree/Contents/Resources/only-in-0.4.21.txt")) old_folder_waits = true;
    }
    EXPECT_TRUE(old_folder_waits);
    ASSERT_EQ(::kill(*window, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return app_log().find("the window process ended") != std::string::npos; }, 60s))
        << app->output() << app_log();
    std::ofstream(let_go) << "go";

    const bool back = eventually([&] { return runs_again_from_release(*app) || app->wait(0ms).has_value(); }, 180s);
    ASSERT_TRUE(back) << app->output() << app_log();
    ASSERT_TRUE(runs_again_from_release(*app)) << "the application ended instead of coming back\n"
                                               << app->output() << app_log();
    EXPECT_NE(app_log().find("the window process ended after an update was installed"), std::string::npos) << app_log();
    EXPECT_EQ(test::snapshot_tree(installed()), expected) << "the whole folder is the release's";
    EXPECT_TRUE(eventually(
        [&] { return std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()) == 1; }, 60s))
        << "nothing is left beside the folder";
    EXPECT_TRUE(eventually([&] { return occurrences(child_log(), kSidecarListening) >= 2; }, 60s))
        << app->output() << child_log();
    terminate(*app);
}

// The window process dies while an install is under way (held with the new
// tree unpacked beside the folder, just before the swap), and the user starts
// the application again meanwhile. The old process can still act, so the new
// start waits for it rather than running beside it (no second start logged,
// no process of its own). The swap then lands during the exit: the
// application comes back from the new folder, holding its claim across the
// restart, and the waiting start hands itself over to it and ends. One
// application runs, the release's, with its gateway.
TEST_F(DesktopSelfUpdate, DISABLED_AStartDuringAnInstallThatOutlivesTheWindowWaitsForIt) {
    publish(build_key());
    const auto expected = test::snapshot_tree(release());
    const fs::path let_go = home / "let-go";
    std::unique_ptr<AppProcess> app;
    std::optional<pid_t> window;
    ASSERT_NO_FATAL_FAILURE(launch_held("update.unpacked", let_go, app, window));

    // The release is unpacked beside the folder; the swap waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(let_go.string() + ".reached"); }, 180s)) << app->output() << app_log();
    ASSERT_EQ(::kill(*window, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return app_log().find("the window process ended unexpectedly") != std::string::npos; }, 30s))
        << app->output() << app_log();

    // The user starts the application again while the old process ends.
    auto again_started = AppProcess::start(executable, {}, environment());
    ASSERT_TRUE(again_started.has_value()) << again_started.error();
    auto again = std::move(*again_started);
    const auto watch_until = std::chrono::steady_clock::now() + 2s;
    std::size_t most_starts = 0;
    std::size_t most_below_again = 0;
    while (std::chrono::steady_clock::now() < watch_until) {
        most_starts = std::max(most_starts, occurrences(app_log(), kStarted));
        most_below_again = std::max(most_below_again, descendants(again->pid()).size());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(most_starts, 1u) << "no second start while the first process can act\n" << again->output() << app_log();
    EXPECT_EQ(most_below_again, 0u) << "the new start runs nothing\n" << again->output();
    EXPECT_FALSE(again->wait(0ms).has_value()) << "the new start waits\n" << again->output();
    std::ofstream(let_go) << "go";

    // Back from the new folder; the waiting start found it and ended.
    ASSERT_TRUE(eventually([&] { return runs_again_from_release(*app); }, 180s)) << app->output() << app_log();
    EXPECT_EQ(again->wait(60s), std::optional<int>(0)) << again->output();
    EXPECT_EQ(occurrences(app_log(), kStarted), 2u) << "the first start and its restart, nothing else\n" << app_log();
    EXPECT_NE(app_log().find("\"message\":\"Update installed\""), std::string::npos) << app_log();
    EXPECT_EQ(test::snapshot_tree(installed()), expected) << "the whole folder is the release's";
    // Its gateway runs, from the new folder's script.
    EXPECT_TRUE(eventually([&] { return sidecar_runs_again_from_installed(*app); }, 60s)) << app->output() << child_log();
    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
