// A keyring that stops answering at one call, through the real Secret Service
// client (libsecret on a private session bus, support/private_keyring.hpp): the
// panel's commands still answer, no reader of the session waits for more than
// one keyring call, and tokens an authorisation server issued just before the
// keyring went silent are kept (a rotating server has spent the old ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/desktop_shell/tray/status.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/sign_in/auth/fixture.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/sign_in/connector_oauth.hpp"
#include "commands/dispatcher.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/mcp_credentials.hpp"
#include "support/fake_shell.hpp"
#include "support/private_keyring.hpp"
#include "support/test_server.hpp"

namespace halvix::commands {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using infrastructure::sqlite::Connection;
using test_support::PrivateKeyring;
namespace auth = application::sign_in::auth;
namespace connector_oauth = application::sign_in::connector_oauth;

// Each keyring call's time-out in these tests (the application's is 30 s).
constexpr auto kCallTimeout = 1500ms;

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

class KeyringGoesSilent : public ::testing::Test {
protected:
    KeyringGoesSilent() {
        app.database = db.shared_db();
        app.auth = std::make_shared<auth::AuthState>();
        app.flow_gate = std::make_shared<application::sign_in::auth_flow_gate::AuthFlowGate>();
        app.connector_oauth = std::make_shared<connector_oauth::ConnectorOAuthState>();
        app.launch_mode = std::make_shared<application::handle::LaunchMode>(application::handle::LaunchMode::tray());
        app.tasks = std::make_shared<application::handle::BackgroundTasks>();
        app.blocking = std::make_shared<application::handle::BlockingPool>(4);
        shell.install(app);
    }
    ~KeyringGoesSilent() override {
        app.tasks->stop_and_join();
        app.blocking->shutdown();
    }

    // The answer's time; the answer must not be an error.
    std::chrono::milliseconds answer_time(std::string_view name) {
        const auto asked = std::chrono::steady_clock::now();
        auto result = Dispatcher(app).invoke_and_wait(name, Json::object());
        const auto took = since(asked);
        EXPECT_TRUE(result.has_value() && result->has_value()) << name;
        std::printf("%.*s answered in %lld ms\n", static_cast<int>(name.size()), name.data(),
                    static_cast<long long>(took.count()));
        return took;
    }

    // The panel's synchronous commands answer within a second.
    void expect_page_answers(const char* when) {
        SCOPED_TRACE(when);
        for (const char* name : {"get_profile_state", "connection_target_status"}) {
            EXPECT_LT(answer_time(name), 1s) << name;
        }
    }

    static auth::StoredTokens session(const std::string& token_endpoint, std::int64_t expires_at) {
        auth::StoredTokens tokens;
        tokens.access_token = "access-0";
        tokens.refresh_token = "session-0";
        tokens.expires_at = expires_at;
        tokens.token_endpoint = token_endpoint;
        tokens.client_id = "halvix-desktop";
        return tokens;
    }

    test::signin::DatabaseFixture db;
    application::handle::AppHandle app;
    test_support::FakeShell shell;
};

// A stored session read by a new process while the keyring is silent: the
// readers that come during the one read in progress wait for it and share its
// failure (each waits for one keyring call at most, not one after another),
// the panel's commands answer, and once the keyring answers the session reads.
TEST_F(KeyringGoesSilent, ReadersOfTheSessionWaitForOneKeyringCallAtMost) {
    if (!PrivateKeyring::here()) return PrivateKeyring::run_this_test();
    PrivateKeyring keyring(kCallTimeout);
    const auto stored = session("https://id.example.com/token", 4102444800);
    ASSERT_TRUE(auth::save_tokens(*app.database, *app.auth, stored, true).has_value());
    app.auth = std::make_shared<auth::AuthState>();  // as a new process reads it

    keyring.go_silent();
    constexpr int kReaders = 4;
    std::vector<std::chrono::milliseconds> waited(kReaders);
    std::atomic<int> failed{0};
    {
        std::vector<std::jthread> readers;
        for (int i = 0; i < kReaders; ++i) {
            readers.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                if (!app.auth->load_tokens(*app.database)) ++failed;
                waited[static_cast<std::size_t>(i)] = since(start);
            });
        }
        std::this_thread::sleep_for(200ms);
        expect_page_answers("while the session is read");
    }
    EXPECT_EQ(failed.load(), kReaders);
    for (const auto& w : waited) std::printf("a reader of the session waited %lld ms\n", static_cast<long long>(w.count()));
    // One keyring call lasts kCallTimeout: no reader waited for a second one.
    EXPECT_LT(*std::max_element(waited.begin(), waited.end()), kCallTimeout + 1000ms);

    keyring.answer_again();
    auto read = app.auth->load_tokens(*app.database);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, std::optional<auth::StoredTokens>(stored));
}

// A connector's refresh whose keyring goes silent right after the token request:
// the rotated tokens are stored all the same (and the panel's commands answer
// meanwhile), so the next refresh, with the keyring back, needs no new sign-in.
TEST_F(KeyringGoesSilent, RotatedConnectorTokensAreKeptWhenTheKeyringGoesSilentAfterTheRequest) {
    if (!PrivateKeyring::here()) return PrivateKeyring::run_this_test();
    PrivateKeyring keyring(kCallTimeout);
    test::TestServer server;
    const auto trust = server.trust();
    std::atomic<int> grants{0};
    server.route("POST", "/token", test::rotating_refresh_tokens("connector-0", [&] {
                     if (++grants == 1) keyring.go_silent();
                 }));
    common::time::FakeClock clock(common::time::from_unix_seconds(1'900'000'000));
    const std::string mcp_url = "https://mcp.example.com/mcp";
    std::int64_t secret_id = 0;
    app.database->with_connection([&](Connection& c) {
        const Json metadata{{"authorization_endpoint", server.url("/authorize")}, {"token_endpoint", server.url("/token")}};
        ASSERT_TRUE(c.execute("INSERT INTO oauth_client(server_url,client_id,client_secret,auth_server_metadata,"
                              "protected_resource,token_endpoint_auth_method,created_at,updated_at) "
                              "VALUES(?1,'client',NULL,?2,NULL,'none','t0','t0')",
                              mcp_url, common::json::dump_compact(metadata)));
        ASSERT_TRUE(c.execute("INSERT INTO mcp_secret(credentials,needs_reauth,created_at,updated_at) "
                              "VALUES('pending',0,'t0','t0')"));
        secret_id = c.last_insert_rowid();
        const Json credentials{{"access_token", "access-0"},
                               {"refresh_token", "connector-0"},
                               {"expires_at", 1'900'000'000}};
        auto put = infrastructure::sqlite::replace_oauth_secret(c, secret_id, credentials, clock);
        ASSERT_TRUE(put.has_value()) << put.error();
        ASSERT_TRUE(c.execute("INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES(900,'o','o','t','t')"));
        ASSERT_TRUE(c.execute("INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,url,auth_type,"
                              "created_at,updated_at) VALUES(900,?1,'o','o','STREAMABLE_HTTP',?2,'OAUTH','t','t')",
                              secret_id, mcp_url));
    });

    std::expected<bool, std::string> first;
    {
        std::jthread refresh([&] { first = connector_oauth::refresh_due_tokens(*app.database, {.clock = &clock}); });
        ASSERT_TRUE(server.wait_for_requests(1, 60s));
        // The reply is on its way: the renewed tokens are being stored now.
        std::this_thread::sleep_for(300ms);
        expect_page_answers("while the renewed tokens are stored");
    }
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);

    keyring.answer_again();
    clock.advance(std::chrono::seconds(3600));
    auto second = connector_oauth::refresh_due_tokens(*app.database, {.clock = &clock});
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(*second);
    const auto refresh_tokens = server.requests();
    ASSERT_EQ(refresh_tokens.size(), 2u);
    EXPECT_EQ(refresh_tokens[1].form_value("refresh_token"), std::optional<std::string>("connector-0-1"));
    auto stored = app.database->with_connection([&](Connection& c) {
        return c.query_optional_int64("SELECT needs_reauth FROM mcp_secret WHERE id=?1", secret_id);
    });
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, std::optional<std::int64_t>(0)) << "no new sign-in is needed";
}

// The same for the session: a renewed session whose keyring goes silent right
// after the identity provider answered is stored, so a new process (which
// reads the store, not the old process's memory) renews it again.
TEST_F(KeyringGoesSilent, ARenewedSessionIsKeptWhenTheKeyringGoesSilentAfterTheRequest) {
    if (!PrivateKeyring::here()) return PrivateKeyring::run_this_test();
    PrivateKeyring keyring(kCallTimeout);
    test::TestServer server;
    const auto trust = server.trust();
    std::atomic<int> grants{0};
    server.route("POST", "/token", test::rotating_refresh_tokens("session-0", [&] {
                     if (++grants == 1) keyring.go_silent();
                 }));
    const std::int64_t now = common::time::unix_seconds(common::time::system_clock().now());
    ASSERT_TRUE(auth::save_tokens(*app.database, *app.auth, session(server.url("/token"), now - 10), true).has_value());

    auto first = auth::refresh_session_if_needed(app);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);

    keyring.answer_again();
    app.auth = std::make_shared<auth::AuthState>();  // as a new process reads it
    auto stored = app.auth->load_tokens(*app.database);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->refresh_token, std::optional<std::string>("session-0-1"));
}

}  // namespace
}  // namespace halvix::commands
