// The command dispatcher through its public door: the name table, strict
// argument reading, registered states, sync and async runs, and the simple
// commands, on a real database and the recording fake of the window shell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application/handle/app_config/config.hpp"
#include "application/manager_sync/device_sync/status_view.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/sign_in/connector_oauth.hpp"
#include "application/sign_in/auth/fixture.hpp"
#include "application/desktop_shell/tray/status.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "commands/tray.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_shell.hpp"
#include "support/tray_home.hpp"

namespace halvix::commands {
namespace {

using common::json::Json;
using common::json::dump_compact;

// Gives each test a handle with a real database, fresh sign-in, flow-gate and connector states,
// the tray launch mode, background tasks, a four-thread blocking pool and the fake shell
// installed. Tests reset or replace these members to reach the refusing and failing paths.
class Commands : public ::testing::Test {
protected:
    Commands() {
        app.database = db.shared_db();
        app.auth = std::make_shared<application::sign_in::auth::AuthState>();
        app.flow_gate = std::make_shared<application::sign_in::auth_flow_gate::AuthFlowGate>();
        app.connector_oauth = std::make_shared<application::sign_in::connector_oauth::ConnectorOAuthState>();
        app.launch_mode = std::make_shared<application::handle::LaunchMode>(application::handle::LaunchMode::tray());
        app.tasks = std::make_shared<application::handle::BackgroundTasks>();
        app.blocking = std::make_shared<application::handle::BlockingPool>(4);
        shell.install(app);
    }
    // The destructor body runs before any member is destroyed, so background tasks are stopped and
    // joined, and the pool shut down, while app and db are still alive.
    ~Commands() override {
        app.tasks->stop_and_join();
        app.blocking->shutdown();
    }

    // The answer as compact JSON, or "error: " and the text; "unhandled" when
    // the dispatcher did not take the name.
    std::string call(std::string_view name, const Json& args = Json::object()) {
        // invoke_and_wait gives an outer value that is empty when no command has the name, and an
        // inner expected holding either the command's error text or its JSON answer.
        auto result = Dispatcher(app).invoke_and_wait(name, args);
        if (!result) return "unhandled";
        if (!*result) return "error: " + result->error();
        return dump_compact(**result);
    }

    // Members are built in declaration order, so db exists when the constructor takes its shared
    // database, and app is destroyed before db.
    test::signin::DatabaseFixture db;
    application::handle::AppHandle app;
    test_support::FakeShell shell;
};

TEST_F(Commands, TheTableOfNames) {
    // The names are the page's (page_commands_test checks them against the
    // page's calls); here: each is handled, once, with its argument and its run.
    const std::map<std::string_view, Argument> arguments = {
        {"tray_set_panel_height", {"height", ArgType::Number}},
        {"connect_with_organization_code", {"code", ArgType::Text}},
        {"open_external", {"url", ArgType::Text}},
    };
    // Names expected to run as Runs::Async; every other command in the table must be Runs::Sync.
    const std::set<std::string_view> async = {
        "tray_get_status",  "tray_install_cowork_profile",    "tray_install_copilot_settings",
        "tray_sign_out",    "auth_is_authenticated",          "auth_login",
        "auth_get_profile", "connect_with_organization_code", "desktop_session_get",
    };
    const auto table = command_table();
    // The table has exactly 22 entries, so adding a command means updating this count, and the two
    // lists above if it takes an argument or runs asynchronously.
    ASSERT_EQ(table.size(), 22u);
    const Dispatcher dispatcher(app);
    std::set<std::string_view> names;
    for (const Command& command : table) {
        EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
        // Compares addresses: find must return the very entry held in the table.
        EXPECT_EQ(dispatcher.find(command.name), &command) << command.name;
        const auto argument = arguments.find(command.name);
        // A command has an argument exactly when it is one of the three names in the map, and then
        // with that key and type.
        ASSERT_EQ(command.argument.has_value(), argument != arguments.end()) << command.name;
        if (command.argument) {
            EXPECT_EQ(command.argument->key, argument->second.key) << command.name;
            EXPECT_EQ(command.argument->type, argument->second.type) << command.name;
        }
        EXPECT_EQ(command.runs, async.contains(command.name) ? Runs::Async : Runs::Sync) << command.name;
    }
    // The reverse check: each name in the two lists must exist in the table, so a misspelt list
    // entry fails instead of passing unnoticed.
    for (const auto& [name, argument] : arguments) EXPECT_TRUE(names.contains(name)) << name;
    for (std::string_view name : async) EXPECT_TRUE(names.contains(name)) << name;

    // Names are matched byte for byte: near misses are not handled and run nothing.
    for (const char* name : {"", "TRAY_QUIT", "tray_quit ", " tray_quit", "tray_qui", "tray_quitt", "tray-quit",
                             "open_external\n"}) {
        // The near misses cover the empty name, a case change, leading and trailing spaces, one
        // letter missing or added, a hyphen for the underscore, and a trailing newline.
        EXPECT_EQ(call(name), "unhandled") << name;
    }
    // The view is ten bytes long, including the embedded NUL, so matching goes by length as well
    // as text, and this name is not tray_quit.
    EXPECT_EQ(call(std::string_view("tray_quit\0", 10)), "unhandled");
    // No near miss of tray_quit got as far as asking the fake process to exit.
    EXPECT_TRUE(shell.process->requests().empty());
    EXPECT_EQ(unknown_command_text("nope"), "command nope not found");
}

TEST_F(Commands, ArgumentsAreReadStrictly) {
    struct Case {
        const char* command;
        Json args;
        std::string answer;
    };
    // Every refusal starts with the argument's key and the command's name, followed by the reason
    // from the reader.
    const std::string height = "error: invalid args `height` for command `tray_set_panel_height`: ";
    const std::string url = "error: invalid args `url` for command `open_external`: ";
    const std::string code = "error: invalid args `code` for command `connect_with_organization_code`: ";
    // The cases are missing key, wrong-case key (read as missing), null, string or boolean in
    // place of a number, args that are not an object, and an integer or array in place of a
    // string. Both null and an integer are named as such in the message.
    const Case cases[] = {
        {"tray_set_panel_height", Json::object(), height + "missing field `height`"},
        {"tray_set_panel_height", Json{{"Height", 400}}, height + "missing field `height`"},
        {"tray_set_panel_height", Json{{"height", nullptr}},
         height + "invalid type for field `height`: expected a number, found null"},
        {"tray_set_panel_height", Json{{"height", "400"}},
         height + "invalid type for field `height`: expected a number, found a string"},
        {"tray_set_panel_height", Json{{"height", true}},
         height + "invalid type for field `height`: expected a number, found a boolean"},
        {"tray_set_panel_height", Json(nullptr), height + "invalid type: expected an object, found null"},
        {"tray_set_panel_height", Json::array({400}), height + "invalid type: expected an object, found an array"},
        {"open_external", Json::object(), url + "missing field `url`"},
        {"open_external", Json{{"url", 5}}, url + "invalid type for field `url`: expected a string, found an integer"},
        {"open_external", Json{{"url", Json::array({"https://a.example"})}},
         url + "invalid type for field `url`: expected a string, found an array"},
        {"connect_with_organization_code", Json{{"code", nullptr}},
         code + "invalid type for field `code`: expected a string, found null"},
        // Well-typed arguments run the body; extra keys are ignored.
        {"tray_set_panel_height", Json{{"height", 400.5}, {"extra", "x"}}, "null"},
        {"tray_set_panel_height", Json{{"height", 50}}, "null"},
        // Commands without arguments ignore whatever the page sends.
        {"system_get_platform", Json("anything"), "\"macos\""},
        {"system_get_platform", Json(nullptr), "\"macos\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << dump_compact(c.args);
    }
    // Only the two well-typed calls reached the panel; no refused call opened anything.
    EXPECT_EQ(shell.panel->requests(), (std::vector<std::string>{"set_panel_height 400.5", "set_panel_height 50"}));
    EXPECT_TRUE(shell.opener->requests().empty());
}

// Each reset member is a state some command needs, and the refusal names both the state and the
// command. tray_quit is refused before the fake process is asked to exit.
TEST_F(Commands, UnregisteredStatesRefuseTheCall) {
    app.database.reset();
    app.launch_mode.reset();
    app.flow_gate.reset();
    EXPECT_EQ(call("get_profile_state"),
              "error: state `DesktopDatabase` is not registered (command `get_profile_state`)");
    EXPECT_EQ(call("tray_get_launch_mode"),
              "error: state `LaunchMode` is not registered (command `tray_get_launch_mode`)");
    EXPECT_EQ(call("tray_quit"), "error: state `LaunchMode` is not registered (command `tray_quit`)");
    EXPECT_EQ(call("update_install_abort"),
              "error: state `AuthFlowGate` is not registered (command `update_install_abort`)");
    EXPECT_TRUE(shell.process->requests().empty());
}

// The opener receives the URL in normalised form: scheme and host lower-cased, surrounding
// whitespace trimmed, and an embedded newline dropped. Other schemes get kOnlyHttp, and text that
// does not parse as an absolute URL with a host gets kInvalidUrl.
TEST_F(Commands, OpenExternalAllowsOnlyHttpAndHttps) {
    struct Case {
        const char* url;
        std::string answer;
        const char* opened;  // what reached the opener; "" when nothing did
    };
    const std::string only_http = "error: " + std::string(shell::kOnlyHttp);
    const std::string invalid = "error: " + std::string(shell::kInvalidUrl);
    const Case cases[] = {
        {"https://example.com/a?b=c#d", "null", "https://example.com/a?b=c#d"},
        {"HTTPS://Example.COM/x", "null", "https://example.com/x"},
        {"http://localhost:8080/", "null", "http://localhost:8080/"},
        {"  https://example.com/\t", "null", "https://example.com/"},
        {"https://exa\nmple.com/", "null", "https://example.com/"},
        {"file:///etc/passwd", only_http, ""},
        {"javascript:alert(1)", only_http, ""},
        {"mailto:someone@example.com", only_http, ""},
        {"halvix-v2://connect?manager=x", only_http, ""},
        {"ftp://example.com/", only_http, ""},
        {"not a url", invalid, ""},
        {"", invalid, ""},
        {"/relative/path", invalid, ""},
        {"https://", invalid, ""},
        {"http://[::1", invalid, ""},
    };
    for (const Case& c : cases) {
        // Cleared before each case so that the comparison below sees only that case's request.
        shell.opener->clear_requests();
        EXPECT_EQ(call("open_external", Json{{"url", c.url}}), c.answer) << c.url;
        const std::vector<std::string> expected =
            *c.opened ? std::vector<std::string>{std::string("open_url ") + c.opened} : std::vector<std::string>{};
        EXPECT_EQ(shell.opener->requests(), expected) << c.url;
    }
    // Once the opener is made to fail, its error text comes back unchanged as the command's error.
    shell.opener->fail("open_url", "xdg-open: no method available for opening 'https://example.com/'");
    EXPECT_EQ(call("open_external", Json{{"url", "https://example.com/"}}),
              "error: xdg-open: no method available for opening 'https://example.com/'");
}

// With the fixture's default config, the answer reports autoUpdate false.
TEST_F(Commands, MetadataPlatformAndLaunchMode) {
    EXPECT_EQ(call("get_metadata"), R"({"version":"0.4.21","isPackaged":true,"autoUpdate":false})");
    // A public key built here: a comment line, then the base64 of "Ed" followed by 40 bytes, with
    // the whole text base64-encoded again. It is paired with autoUpdate true, while blank text and
    // empty text are paired with false.
    const std::string key = common::encoding::base64_encode(
        "untrusted comment: minisign public key 0101010101010101\n" +
        common::encoding::base64_encode("Ed" + std::string(40, '\x01')) + "\n");
    for (const auto& [text, auto_update] : std::vector<std::pair<std::string, bool>>{
             {key, true}, {" \n\t", false}, {"", false}}) {
        auto config = application::handle::app_config::build_with({.feed = "https://a.example/desktop/updater/latest.json",
                                                           .public_key = text});
        ASSERT_TRUE(config.has_value()) << config.error();
        // Replacing app.config changes the next answer, so get_metadata reads the config on every
        // call.
        app.config = std::make_shared<application::handle::app_config::AppConfig>(*config);
        EXPECT_EQ(call("get_metadata"), std::string(R"({"version":"0.4.21","isPackaged":true,"autoUpdate":)") +
                                            (auto_update ? "true" : "false") + "}");
    }
    EXPECT_EQ(call("system_get_platform"), "\"macos\"");
    EXPECT_EQ(call("tray_get_launch_mode"), R"({"mode":"tray"})");
    // The personal-unsupported mode carries its download URL into the answer as downloadUrl.
    app.launch_mode = std::make_shared<application::handle::LaunchMode>(
        application::handle::LaunchMode::personal_unsupported("https://halvix.example/download"));
    EXPECT_EQ(call("tray_get_launch_mode"),
              R"({"mode":"personalUnsupported","downloadUrl":"https://halvix.example/download"})");
}

// A cancel flag in the auth state stands for a pending sign-in, and while it is there
// update_install_begin answers false. Cancelling the sign-in lets begin answer true, after which
// auth_login is refused with kUpdateInstalling until abort clears update_installing.
TEST_F(Commands, UpdateGateAgainstAPendingSignIn) {
    app.auth->replace(application::sign_in::auth::make_cancel_flag());
    EXPECT_EQ(call("update_install_begin"), "false");
    EXPECT_EQ(call("auth_cancel_login"), "null");
    EXPECT_EQ(call("update_install_begin"), "true");
    EXPECT_EQ(call("auth_login"), "error: " + std::string(application::sign_in::auth_flow_gate::kUpdateInstalling));
    EXPECT_EQ(call("update_install_abort"), "null");
    EXPECT_FALSE(app.flow_gate->snapshot().update_installing);
    EXPECT_EQ(call("update_install_abort"), "null");  // without a begin: harmless
    EXPECT_EQ(call("auth_cancel_login"), "null");     // nothing pending: nothing happens
}

TEST_F(Commands, QuitFollowsThePolicyAndTheLaunchMode) {
    // Builds a sync status whose stored desktop behaviour sets user_can_quit, or one with no
    // desktop behaviour at all when given nullopt.
    auto status_with = [](std::optional<bool> user_can_quit) {
        test_support::SyncStatusSpec spec;
        if (user_can_quit) spec.desktop = application::tool_config::DesktopBehavior{.user_can_quit = *user_can_quit};
        return test_support::sync_status(spec);
    };
    // The stored policy forbids quitting in tray mode, so tray_quit is refused with kQuitRefused
    // and nothing is asked to exit.
    app.manager_sync.current_status = [&](infrastructure::sqlite::DesktopDatabase&) {
        return std::expected<application::manager_sync::device_sync::DeviceSyncStatusView, std::string>(status_with(false));
    };
    EXPECT_EQ(call("tray_quit"), "error: " + std::string(tray::kQuitRefused));
    EXPECT_TRUE(shell.process->requests().empty());

    // The personal-unsupported mode quits even though the policy still forbids it.
    app.launch_mode = std::make_shared<application::handle::LaunchMode>(application::handle::LaunchMode::personal_unsupported("u"));
    EXPECT_EQ(call("tray_quit"), "null");
    app.launch_mode = std::make_shared<application::handle::LaunchMode>(application::handle::LaunchMode::tray());
    app.manager_sync.current_status = [&](infrastructure::sqlite::DesktopDatabase&) {
        return std::expected<application::manager_sync::device_sync::DeviceSyncStatusView, std::string>(status_with(std::nullopt));
    };
    EXPECT_EQ(call("tray_quit"), "null");  // no desktop behaviour stored
    app.manager_sync.current_status = [](infrastructure::sqlite::DesktopDatabase&) {
        return std::expected<application::manager_sync::device_sync::DeviceSyncStatusView, std::string>(std::unexpected("unreadable"));
    };
    EXPECT_EQ(call("tray_quit"), "null");  // the status cannot be read
    // The three allowed quits, under personal mode, no stored behaviour and an unreadable status,
    // each asked the process for exit code 0.
    EXPECT_EQ(shell.process->requests(), (std::vector<std::string>{"exit 0", "exit 0", "exit 0"}));
}

// tray_open_manager needs managerUrl stored in the database, and it opens only the origin: the
// path /t/acme/ is dropped.
TEST_F(Commands, PanelAndManagerCommands) {
    EXPECT_EQ(call("tray_hide_panel"), "null");
    EXPECT_EQ(call("tray_open_manager"), "error: " + std::string(tray::kNoManagerUrl));
    db.set("managerUrl", "https://acme.halvix.example/t/acme/");
    EXPECT_EQ(call("tray_open_manager"), "null");
    EXPECT_EQ(shell.opener->requests(), (std::vector<std::string>{"open_url https://acme.halvix.example/"}));

    // The failing call is still recorded by the panel fake. After the panel is reset,
    // set_panel_height answers kNoPanelWindow while hide_panel still answers null without reaching
    // any panel.
    shell.panel->fail("set_panel_height", "the window is gone");
    EXPECT_EQ(call("tray_set_panel_height", Json{{"height", 300}}), "error: the window is gone");
    app.desktop.panel.reset();
    EXPECT_EQ(call("tray_set_panel_height", Json{{"height", 300}}), "error: " + std::string(tray::kNoPanelWindow));
    EXPECT_EQ(call("tray_hide_panel"), "null");
    EXPECT_EQ(shell.panel->requests(), (std::vector<std::string>{"hide_panel", "set_panel_height 300"}));
}

// An exception thrown by an async body comes back as its message text, and a hook set to null
// answers kManagerSyncUnavailable.
TEST_F(Commands, AsyncBodiesAnswerLaterAndThrownErrorsBecomeTheirText) {
    app.manager_sync.desktop_session =
        [](const application::handle::AppHandle&) -> std::expected<common::json::OrderedJson, std::string> {
        throw std::runtime_error("the manager went away");
    };
    EXPECT_EQ(call("desktop_session_get"), "error: the manager went away");
    app.manager_sync.desktop_session = nullptr;
    EXPECT_EQ(call("desktop_session_get"), "error: " + std::string(application::handle::kManagerSyncUnavailable));

    // The install commands read the stored status first.
    EXPECT_EQ(call("tray_install_copilot_settings"),
              "error: " + std::string(application::desktop_shell::tray::kNoCopilotPolicy));
    EXPECT_EQ(call("tray_install_cowork_profile"), "error: " + std::string(application::desktop_shell::tray::kNoCoworkPolicy));

    // A reply from the task's thread, not before invoke returns... and once only.
    std::atomic<int> replies{0};
    std::promise<void> answered;
    ASSERT_TRUE(Dispatcher(app).invoke("tray_get_status", Json::object(), [&](Result result) {
        EXPECT_TRUE(result.has_value());
        if (++replies == 1) answered.set_value();
    }));
    answered.get_future().wait();
    // Waiting until the tasks are idle gives any duplicate reply time to arrive before the count
    // is checked.
    app.tasks->wait_idle(std::chrono::seconds(60));
    EXPECT_EQ(replies.load(), 1);

    // Once the tasks are stopped and joined, an async command answers kShuttingDown instead of
    // running.
    app.tasks->stop_and_join();
    EXPECT_EQ(call("tray_get_status"), "error: " + std::string(kShuttingDown));
}

TEST_F(Commands, TheReducedDispatcherOfThePersonalMode) {
    // A dispatcher built with a list of names finds only those four commands, and every other name
    // in the table is absent from it.
    const Dispatcher personal(app, {"tray_quit", "open_external", "tray_get_launch_mode", "tray_set_panel_height"});
    for (const Command& command : command_table()) {
        const bool kept = command.name == "tray_quit" || command.name == "open_external" ||
                          command.name == "tray_get_launch_mode" || command.name == "tray_set_panel_height";
        EXPECT_EQ(personal.find(command.name) != nullptr, kept) << command.name;
    }
    // invoke of a command outside the list returns false and never calls the reply callback.
    EXPECT_FALSE(personal.invoke("get_metadata", Json::object(), [](Result) { FAIL() << "answered"; }));
}


namespace silent {

// A keyring that never answers a read (an unlock prompt nobody sees) until
// the test lets it go.
class SilentStore final : public infrastructure::credential_store::Store {
public:
    // Reports the Secret Service backend, so callers treat this store as that backend.
    [[nodiscard]] infrastructure::credential_store::BackendKind kind() const override {
        return infrastructure::credential_store::BackendKind::SecretService;
    }
    [[nodiscard]] const std::string& service() const override { return service_; }
    // Each entry is new and holds a reference to the store; the entry's name is ignored.
    std::expected<std::unique_ptr<infrastructure::credential_store::Entry>, std::string> entry(std::string_view) override {
        return std::make_unique<SilentEntry>(*this);
    }

    // Sets the flag under the mutex and wakes every read that is waiting, so all of them return at
    // once.
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    [[nodiscard]] int reads() const { return reads_.load(); }

private:
    class SilentEntry final : public infrastructure::credential_store::Entry {
    public:
        explicit SilentEntry(SilentStore& store) : store_(store) {}
        // Counts the read before blocking, so the test can tell that a read has started. The read
        // then waits until release or 20 s, and fails either way.
        std::expected<std::optional<infrastructure::SecretString>, std::string> get_password() override {
            ++store_.reads_;
            std::unique_lock lock(store_.mutex_);
            store_.changed_.wait_for(lock, std::chrono::seconds(20), [&] { return store_.released_; });
            return std::unexpected(std::string("the Secret Service did not answer"));
        }
        // Writes fail at once without waiting, so only reads hang.
        std::expected<void, std::string> set_password(std::string_view) override {
            return std::unexpected(std::string("the Secret Service did not answer"));
        }
        std::expected<infrastructure::SecretString, std::string> create_password_if_absent(std::string_view) override {
            return std::unexpected(std::string("the Secret Service did not answer"));
        }

    private:
        SilentStore& store_;
    };

    std::string service_ = "cloud.halvix.desktop.v2";
    std::mutex mutex_;
    std::condition_variable changed_;
    // released_ is guarded by mutex_; reads_ is atomic because the test thread polls it without
    // the lock.
    bool released_ = false;
    std::atomic<int> reads_{0};
};

}  // namespace silent

// While the keyring keeps a background read of the data key waiting (the
// stored session's, as the device sync's bearer token reads it; the
// connectors' tokens due for a refresh; a new session's save), the panel's synchronous commands,
// which read the database on the main thread, still answer at once: nothing
// holds the database across the keyring's wait.
TEST_F(Commands, SynchronousCommandsAnswerWhileTheKeyringIsSilent) {
    // Each case has a label, SQL that plants the rows its read needs, and the background action
    // that reaches the keyring. A new session's save needs no rows, so it runs SELECT 1.
    struct Case {
        const char* what;
        const char* rows;
        std::function<void()> read;
    };
    const std::vector<Case> cases = {
        {"the stored session",
         "INSERT INTO secure_secret(namespace,account,algorithm,key_version,nonce,ciphertext,created_at,updated_at) "
         "VALUES('auth','oidc-tokens','xchacha20-poly1305',1,randomblob(24),randomblob(200),'t','t')",
         [&] { (void)app.auth->load_tokens(*app.database); }},
        {"the connectors' tokens",
         "INSERT INTO mcp_secret(id,credentials,created_at,updated_at) VALUES(900,'none','t','t');"
         "INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES(900,'o','o','t','t');"
         "INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,url,auth_type,created_at,"
         "updated_at) VALUES(900,900,'o','o','SSE','https://mcp.example.com/sse','OAUTH','t','t')",
         [&] { (void)application::sign_in::connector_oauth::refresh_due_tokens(*app.database, {}); }},
        {"a new session being saved", "SELECT 1", [&] {
             application::sign_in::auth::StoredTokens tokens;
             tokens.access_token = "access-token-1";
             tokens.expires_at = 4102444800;
             tokens.token_endpoint = "https://id.example.com/token";
             tokens.client_id = "desktop";
             (void)application::sign_in::auth::save_tokens(*app.database, *app.auth, tokens, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows are written before this case's silent keyring is installed as the default
        // store.
        auto stored = app.database->with_connection(
            [&](infrastructure::sqlite::Connection& connection) { return connection.execute_batch(c.rows); });
        ASSERT_TRUE(stored.has_value()) << stored.error();
        silent::SilentStore keyring;
        // The scope lasts only for this iteration. The reader is declared after it, so the thread
        // is joined before the scope and the keyring go away.
        const infrastructure::credential_store::ScopedDefaultStore scope(keyring);

        std::jthread reader(c.read);
        // The timing below only means something once the background read is actually blocked in
        // the keyring.
        ASSERT_TRUE(test_support::eventually([&] { return keyring.reads() > 0; }, std::chrono::seconds(30)));
        for (const char* name : {"get_profile_state", "connection_target_status"}) {
            const auto asked = std::chrono::steady_clock::now();
            const std::string answer = call(name);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            std::printf("%s answered in %lld ms while the keyring kept %s waiting\n", name,
                        static_cast<long long>(took.count()), c.what);
            // rfind with position 0 tests only for an "error" prefix, that is, a refused call.
            EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << name << ": " << answer;
            // The keyring keeps its read for 20 s: an answer within a second
            // did not wait for it (a loaded machine may take part of that second).
            EXPECT_LT(took, std::chrono::seconds(1)) << name;
        }
        // Letting the read go ends it quickly, so the jthread's join at the end of the iteration
        // does not wait out the 20 s.
        keyring.release();
    }
}

}  // namespace
}  // namespace halvix::commands
