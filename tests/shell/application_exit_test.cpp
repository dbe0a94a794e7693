// The application's exit is bounded, whatever it is waiting for. The
// application runs beside a Secret Service of the test's own that answers the
// availability probe but never answers a read (a keyring whose unlock prompt
// nobody sees): its sidecar's start waits for the data key, its device sync
// waits for the stored session while holding the database, and its window
// process is stopped so that it reads nothing. SIGTERM must still end it
// within the exit's deadline (the keyring's calls are ended, the stopped
// window process killed), with nothing of it left running and nothing lost:
// the database intact, the stored session kept, no tool file left half
// written. A second SIGTERM ends it at once.
//
// The exit also cuts its own waits, well before that deadline: a device sync
// waiting for a manager that never answers, for the look-up of the manager's
// host name through a name server that never answers, or for the credential
// lock that another process holds ends with the exit, which then takes no
// more than a couple of seconds.
//
// The sidecar binds the application's fixed port, so these tests are
// disabled in the discovered list and registered apart (tests/CMakeLists.txt):
// as root each in a network namespace of its own, else holding the port's
// resource lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/sign_in/auth/state.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "shell/desktop_application.hpp"
#include "shell/silent_keyring.hpp"
#include "support/fake_manager.hpp"
#include "support/silent_name_server.hpp"

namespace halvix::test_shell {
namespace {

namespace sqlite = infrastructure::sqlite;

constexpr std::string_view kWindowExecutable = "halvix-window";
// The application's deadline, counted from the first SIGTERM.
constexpr auto kExitDeadline = 10s;
// What a loaded machine may add to it (the kills, the reaping, /proc's view).
constexpr auto kExitMargin = 5s;
// How long the processes of an ended application may take to be gone: a
// bound against a hang only (a loaded machine reaps slowly).
constexpr auto kGone = 60s;
// What the deadline's forced end says.
constexpr std::string_view kForcedEnd = "the exit did not finish in time";
constexpr std::string_view kDevicesPath = "/api/desktop/v1/devices";

class ApplicationExit : public DesktopApplication {
protected:
    void SetUp() override {
        DesktopApplication::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // A session bus of the test's own, and on it the silent Secret Service.
        auto started = keyring.start(home.path());
        ASSERT_TRUE(started.has_value()) << started.error();
    }

    [[nodiscard]] std::map<std::string, std::string> silent_keyring_environment() const {
        auto env = environment();
        env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address;
        return env;
    }

    [[nodiscard]] fs::path database_file() const { return home / "data" / "Halvix" / "desktop-v2.sqlite3"; }

    // A database as a signed-in user leaves it: migrated, seeded (with an MCP
    // connection, whose projection needs the data key) and holding a session,
    // encrypted under a key that lives in the keyring.
    void store_session() {
        auto opened = sqlite::DesktopDatabase::open_path(database_file());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        auto stored = opened->with_connection([](sqlite::Connection& c) {
            return c.execute(
                "INSERT INTO secure_secret(namespace,account,algorithm,key_version,nonce,ciphertext,created_at,"
                "updated_at) VALUES('auth','oidc-tokens','xchacha20-poly1305',1,randomblob(24),randomblob(200),"
                "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        });
        ASSERT_TRUE(stored.has_value()) << stored.error();
    }

    // A signed-in organisation user of `manager_url`, whose keys live in the
    // private file store (the application runs without a keyring then): the
    // profile and the manager's address stored, and a session valid for an hour.
    void store_signed_in_session(const std::string& manager_url) {
        infrastructure::credential_store::FileStore keys(home / "data" / "Halvix" / "credentials");
        const infrastructure::credential_store::ScopedDefaultStore scope(keys);
        auto opened = sqlite::DesktopDatabase::open_path(database_file());
        ASSERT_TRUE(opened.has_value()) << opened.error();
        for (const auto& [key, value] : std::map<std::string, std::string>{
                 {"activeProfile", "organization"},
                 {"organizationProfile",
                  common::json::Json{{"managerUrl", manager_url}, {"connectedAt", "2026-01-01T00:00:00Z"}}.dump()},
                 {"managerUrl", manager_url}}) {
            auto set = opened->set_setting(key, value);
            ASSERT_TRUE(set.has_value()) << set.error();
        }
        application::sign_in::auth::StoredTokens tokens;
        tokens.access_token = "opaque-access-token-1";
        tokens.refresh_token = "refresh-token-1";
        tokens.expires_at = common::time::unix_seconds(common::time::now_utc()) + 3600;
        tokens.token_endpoint = manager_url + "/token";
        tokens.client_id = "halvix-desktop";
        application::sign_in::auth::AuthState state;
        auto saved = application::sign_in::auth::save_tokens(*opened, state, tokens, true);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }

    // SIGTERM to `app`: it ends with 0 by itself (not by the deadline), with
    // nothing of it left behind.
    void expect_quick_exit(AppProcess& app) {
        const auto below = descendants(app.pid());
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(app.signal(SIGTERM));
        const auto code = app.wait(kExitDeadline + kExitMargin);
        const auto took = std::chrono::steady_clock::now() - asked;
        std::printf("the application ended %lld ms after SIGTERM\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(code, std::optional<int>(0)) << app.output();
        // By itself: the deadline's forced end never came (an exit that cuts
        // its own waits takes a second or two; a loaded machine adds to it).
        EXPECT_EQ(app.output().find(kForcedEnd), std::string::npos) << app.output() << child_log();
        EXPECT_LT(took, kExitDeadline + kExitMargin) << app.output() << child_log();
        EXPECT_TRUE(eventually(
            [&] { return std::none_of(below.begin(), below.end(), [](const auto& e) { return still_there(e); }); },
            kGone))
            << "no process of the application stays behind";
    }

    std::unique_ptr<AppProcess> launch_beside_silent_keyring() {
        auto started = AppProcess::start(executable, {"--hidden-startup"}, silent_keyring_environment());
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return started ? std::move(*started) : nullptr;
    }

    // Started: the log says so, and the window process runs.
    std::optional<ProcessEntry> wait_until_started(const AppProcess& app) {
        std::optional<ProcessEntry> window;
        const bool started = eventually([&] {
            for (const ProcessEntry& entry : descendants(app.pid())) {
                if (command_line(entry.pid).find(kWindowExecutable) != std::string::npos) window = entry;
            }
            return window && occurrences(app_log(), kStarted) > 0;
        });
        EXPECT_TRUE(started) << app.output() << app_log();
        return window;
    }

    // Waits until the keyring holds a call of the application's: its work is
    // waiting for the keyring from then on.
    bool keyring_holds_a_call(const AppProcess& app) {
        const bool held = eventually([&] { return keyring.output().find("held") != std::string::npos; }, 30s);
        EXPECT_TRUE(held) << keyring.output() << app.output();
        return held;
    }

    // Nothing is lost: the database is whole, the session stays stored and no
    // file was left half written (an atomic write's temporary) in the home.
    void expect_nothing_lost() {
        auto connection = sqlite::Connection::open_read_only(database_file());
        ASSERT_TRUE(connection.has_value()) << connection.error();
        const auto integrity = connection->query_optional_text("PRAGMA integrity_check");
        ASSERT_TRUE(integrity.has_value()) << integrity.error();
        EXPECT_EQ(*integrity, std::optional<std::string>("ok"));
        const auto sessions = connection->query_optional_int64(
            "SELECT COUNT(*) FROM secure_secret WHERE namespace='auth' AND account='oidc-tokens'");
        ASSERT_TRUE(sessions.has_value()) << sessions.error();
        EXPECT_EQ(*sessions, std::optional<std::int64_t>(1)) << "the stored session is kept";
        std::vector<std::string> partial;
        for (const auto& entry : fs::recursive_directory_iterator(home.path(), fs::directory_options::skip_permission_denied)) {
            if (entry.path().filename().string().find(".tmp.") != std::string::npos) partial.push_back(entry.path());
        }
        EXPECT_TRUE(partial.empty()) << partial.front();
    }

    SilentKeyring keyring;
};

TEST_F(ApplicationExit, DISABLED_SigtermEndsItWhateverItWaitsFor) {
    store_session();
    auto app = launch_beside_silent_keyring();
    ASSERT_TRUE(app);
    const auto window = wait_until_started(*app);
    ASSERT_TRUE(window) << app->output();
    // The sidecar's start and the device sync are waiting for the keyring by
    // now (it has been asked: the Secret Service holds their calls).
    ASSERT_TRUE(keyring_holds_a_call(*app));
    EXPECT_EQ(occurrences(child_log(), kSidecarListening), 0u) << child_log();
    // The window process stops reading.
    ASSERT_EQ(::kill(window->pid, SIGSTOP), 0);
    const auto below = descendants(app->pid());

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->signal(SIGTERM));
    const auto code = app->wait(kExitDeadline + kExitMargin);
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("the application ended %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(code, std::optional<int>(0)) << "SIGTERM ends the application as an exit\n" << app->output();
    EXPECT_LE(took, kExitDeadline + kExitMargin) << app->output();
    EXPECT_TRUE(eventually(
        [&] { return std::none_of(below.begin(), below.end(), [](const auto& e) { return still_there(e); }); }, kGone))
        << "no process of the application stays behind, the stopped window process least of all";
    // The work waiting for the keyring was ended by the exit itself: only the
    // stopped window process's grace (5 s) held it up, not the deadline.
    EXPECT_EQ(app->output().find(kForcedEnd), std::string::npos) << app->output() << child_log();
    expect_nothing_lost();
}

TEST_F(ApplicationExit, DISABLED_SecondSigtermEndsItAtOnce) {
    store_session();
    auto app = launch_beside_silent_keyring();
    ASSERT_TRUE(app);
    const auto window = wait_until_started(*app);
    ASSERT_TRUE(window) << app->output();
    ASSERT_TRUE(keyring_holds_a_call(*app));
    ASSERT_EQ(::kill(window->pid, SIGSTOP), 0);
    const auto below = descendants(app->pid());

    ASSERT_TRUE(app->signal(SIGTERM));
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->signal(SIGTERM));
    const auto code = app->wait(kExitDeadline);
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("the application ended %lld ms after the second SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(code, std::optional<int>(128 + SIGTERM)) << app->output();
    // At once: well before the deadline the first one started.
    EXPECT_LE(took, kExitDeadline / 2) << app->output();
    EXPECT_TRUE(eventually(
        [&] { return std::none_of(below.begin(), below.end(), [](const auto& e) { return still_there(e); }); }, kGone))
        << "no process of the application stays behind";
    expect_nothing_lost();
}

// A device sync waiting for a manager that never answers: the exit ends its
// request instead of waiting out its 30 s (or the deadline).
TEST_F(ApplicationExit, DISABLED_SigtermCutsAManagerCallThatNeverAnswers) {
    test::FakeManager manager;  // in the test's own network namespace
    if (!trust_test_authority(manager.server().ca_file(), home.path())) {
        GTEST_SKIP() << "trusting the test authority needs a mount namespace (root)";
    }
    manager.never_answer("POST", std::string(kDevicesPath));
    store_signed_in_session(manager.url());
    if (HasFatalFailure()) return;
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_until_started(*app)) << app->output();
    // The device sync's registration has reached the manager and waits there.
    ASSERT_TRUE(eventually([&] { return !manager.requests_to(kDevicesPath).empty(); }))
        << app->output() << app_log();
    expect_quick_exit(*app);
    expect_nothing_lost();
}

// A device sync looking up the manager's host name through a name server
// that never answers (libcurl's resolver thread would wait minutes for it):
// the exit ends the look-up instead of waiting for that thread, or for the
// deadline.
TEST_F(ApplicationExit, DISABLED_SigtermCutsANameLookUpThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "a name server of the test's own needs root (port 53, namespaces)";
    // In the test's own network and mount namespaces: /etc/hosts does not
    // know the name, so it goes to that server.
    auto names = test_support::SilentNameServer::start(home.path());
    ASSERT_TRUE(names.has_value()) << names.error();
    const std::string host = "manager.halvix-exit.test";
    store_signed_in_session("https://" + host);
    if (HasFatalFailure()) return;
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_until_started(*app)) << app->output();
    ASSERT_TRUE(eventually([&] { return (*names)->asked_for(host); })) << app->output() << app_log();
    expect_quick_exit(*app);
    expect_nothing_lost();
}

// Whether `pid` has `file` open.
bool has_open(pid_t pid, const fs::path& file) {
    std::error_code error;
    for (const auto& fd : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd.path(), unreadable) == file) return true;
    }
    return false;
}

// A device sync making the device key while another process holds the
// credential-creation lock (for longer than the 30 s the wait may take): the
// exit ends the wait instead of waiting it out, or the deadline.
TEST_F(ApplicationExit, DISABLED_SigtermCutsAWaitForTheCredentialLock) {
    test::FakeManager manager;  // never reached: the key comes first
    store_signed_in_session(manager.url());
    if (HasFatalFailure()) return;
    const fs::path lock = home / "data" / "Halvix" / ".credentials.lock";
    process::SpawnOptions holding;
    holding.executable = "/usr/bin/flock";
    holding.args = {"--exclusive", lock.string(), "--command", "touch '" + (home / "held").string() + "' && exec sleep 300"};
    holding.pipe_stdout = false;
    holding.pipe_stderr = false;
    holding.new_process_group = true;
    auto holder = process::spawn(holding);
    ASSERT_TRUE(holder.has_value()) << holder.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "held"); }));

    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    ASSERT_TRUE(wait_until_started(*app)) << app->output();
    // The application has the lock file open while the other process holds the
    // lock: its device sync waits for it.
    ASSERT_TRUE(eventually([&] { return has_open(app->pid(), lock); })) << app->output() << app_log();
    std::this_thread::sleep_for(300ms);
    expect_quick_exit(*app);
    expect_nothing_lost();
    EXPECT_FALSE(fs::exists(home / "data" / "Halvix" / "credentials" / "device-key-v1"))
        << "no device key was made past the lock";
}

}  // namespace
}  // namespace halvix::test_shell
