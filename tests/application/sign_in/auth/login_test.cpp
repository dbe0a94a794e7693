/*
 * Drives whole desktop sign-ins through the fixture. Starting a login builds the start address and
 * opens a loopback listener, and the test then browses to the callback. The code exchange runs as
 * a task whose outcome reaches the recorder as an event and shows up in the database. The groups
 * cover the start values, full sign-ins with their failures, time-out, cancel, sign-out and a
 * second sign-in, and the flow gate against update installs. The listener tests cover stray paths,
 * broken or silent connections, and callbacks carrying another state.
 */
#include "application/sign_in/auth/login.hpp"

#include <cerrno>
#include <dirent.h>

#include <gtest/gtest.h>

#include <thread>

#include "application/sign_in/auth/sign_in_fixture.hpp"
#include "application/sign_in/auth/sign_out.hpp"
#include "application/sign_in/oauth_callback_page.hpp"
#include "application/sign_in/manager_config.hpp"
#include "application/sign_in/profile.hpp"
#include "support/idle_peers.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test::signin::Event;
using test::signin::form;
using test::signin::SignInFixture;
using test::signin::Started;

// Counts the entries in /proc/self/fd, which include the directory's own descriptor and the dot
// entries, so only the difference between two counts means anything. When the directory cannot be
// opened it returns 0, and any comparison then holds.
std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++n;
        ::closedir(dir);
    }
    return n;
}

// The next recorded event must be the callback error, with exactly this text as a JSON string
// payload.
void expect_error_event(SignInFixture& f, std::string_view text) {
    auto event = f.recorder->next_event();
    ASSERT_TRUE(event.has_value()) << "no event";
    EXPECT_EQ(event->name, "auth-callback-error");
    EXPECT_EQ(event->payload, Json(text));
}

// ---- the values of a sign-in ----

TEST(SignInStart, PkceChallengeOfTheRfc7636Example) {
    // The S256 challenge of a fixed verifier, compared with a known value.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInStart, StartAddressTable) {
    struct Case {
        std::string manager_url;
        std::optional<std::string> code;
        std::string expected;
    };
    // The parameters keep this order. The redirect address is percent-encoded, and in the device
    // name a space becomes + and & becomes %26.
    const std::string pairs =
        "code_challenge=ch&code_challenge_method=S256&state=st&nonce=no"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&device_name=Test+Mac+%26+Co";
    // The tenant is appended only when a code is given. A /t/acme/ path on the manager address
    // does not reach the start address, while an ordinary base path such as /base is kept.
    const std::vector<Case> cases = {
        {"https://m.example", std::nullopt, "https://m.example/auth/desktop/start?" + pairs},
        {"https://m.example", "acme", "https://m.example/auth/desktop/start?" + pairs + "&tenant=acme"},
        {"https://m.example/t/acme/", "acme", "https://m.example/auth/desktop/start?" + pairs + "&tenant=acme"},
        {"https://m.example/base", std::nullopt, "https://m.example/base/auth/desktop/start?" + pairs},
    };
    for (const auto& c : cases) {
        const auto manager = sign_in::manager_config::parse_manager_target(c.manager_url);
        ASSERT_TRUE(manager.has_value()) << manager.error();
        EXPECT_EQ(desktop_start_url(*manager, "ch", "st", "no", "http://127.0.0.1:4711/callback", "Test Mac & Co", c.code),
                  c.expected);
    }
}

TEST(SignInStart, StartFailuresLeaveNothingPending) {
    struct Case {
        const char* name;
        std::optional<std::string> last_manager_url;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no manager", std::nullopt, "管理サーバーのURLが設定されていません。管理者に確認してください"},
        {"http manager", "http://m.example", "管理サーバーのURLはhttps://で指定してください"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture f;
        if (c.last_manager_url) {
            f.db.set("lastManagerUrl", *c.last_manager_url);
        } else {
            // Deleting the key, rather than setting it, covers having no manager address at all.
            ASSERT_TRUE(f.db.db().delete_setting("lastManagerUrl").has_value());
        }
        auto r = start_login(f.app);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
        // A refused start leaves no sign-in in progress and no flow-gate set-up counted.
        EXPECT_FALSE(f.app.auth->is_login_in_progress());
        EXPECT_EQ(f.app.flow_gate->snapshot().setup_count, 0U);
    }
}

// ---- whole sign-ins ----

TEST(SignIn, FromStartToStoredSession) {
    SignInFixture f;
    // The organization code is sent as the tenant parameter and later becomes the profile's slug.
    f.db.set("lastOrganizationCode", "acme");
    // A server with dynamic search (and a disabled one that is left out).
    ASSERT_TRUE(f.db.db()
                    .with_connection([](infrastructure::sqlite::Connection& c) {
                        // Server 40 is enabled with dynamic search, 41 is disabled, and 42 lacks
                        // dynamic search. The UPDATE clears dynamic search on any rows below 40,
                        // so only 40 should be warmed. Both audit rows belong to another issuer.
                        return c.execute_batch(
                            "INSERT INTO mcp_server(id,name,slug,dynamic_search_enabled,is_enabled,created_at,updated_at)"
                            " VALUES (40,'A','a',1,1,'t','t'),(41,'B','b',1,0,'t','t'),(42,'C','c',0,1,'t','t');"
                            "INSERT INTO audit_log(server_id,tool_name,duration_ms,created_at,owner_issuer,owner_subject)"
                            " VALUES (40,'x',1,'t','https://old','someone'),(40,'y',1,'t','https://old','someone');"
                            "UPDATE mcp_server SET dynamic_search_enabled=0 WHERE id < 40;");
                    })
                    .has_value());

    const Started s = f.start();
    // The start address.
    EXPECT_TRUE(s.start_url.starts_with(f.manager().url() + "/auth/desktop/start?code_challenge=")) << s.start_url;
    std::vector<std::string> keys;
    // params keeps the order of the start address.
    for (const auto& [k, v] : s.params) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code_challenge", "code_challenge_method", "state", "nonce",
                                              "redirect_uri", "device_name", "tenant"}));
    EXPECT_EQ(s.param("code_challenge_method"), "S256");
    EXPECT_EQ(s.param("device_name"), "Test Mac & Co");
    EXPECT_EQ(s.param("tenant"), "acme");
    EXPECT_EQ(s.redirect_uri, "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
    EXPECT_NE(s.start_url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos);
    // 43 characters is the unpadded base64url length of 32 bytes.
    EXPECT_EQ(s.state.size(), 43U);
    EXPECT_EQ(s.nonce.size(), 43U);
    EXPECT_EQ(s.challenge.size(), 43U);
    EXPECT_TRUE(f.app.auth->is_login_in_progress());
    EXPECT_EQ(f.app.flow_gate->snapshot().setup_count, 0U);  // the set-up ended with the command

    // The browser comes back.
    auto page = SignInFixture::browse(s, "/callback?" + f.good_callback_query(s));
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, sign_in::oauth_callback_page::success_page());

    auto event = f.recorder->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "auth-callback-success");
    EXPECT_TRUE(event->payload.is_null());
    EXPECT_EQ(f.recorder->signed_in_count(), 1);
    EXPECT_TRUE(f.recorder->wait_synced(1));
    EXPECT_EQ(f.recorder->warmed(), (std::vector<std::int64_t>{40}));
    // The exchange runs as a task; waiting for idle ensures it has finished before the login state
    // and storage are checked.
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    EXPECT_FALSE(f.app.auth->is_login_in_progress());

    // The token request: the code grant with the verifier that matches the challenge.
    const auto token_requests = f.server().requests_to(f.token_path());
    ASSERT_EQ(token_requests.size(), 1U);
    const auto& form_pairs = token_requests[0].form();
    // Exactly five pairs in this order. The 86-character verifier must hash to the challenge sent
    // in the start address.
    ASSERT_EQ(form_pairs.size(), 5U);
    EXPECT_EQ(form_pairs[0], (std::pair<std::string, std::string>{"grant_type", "authorization_code"}));
    EXPECT_EQ(form_pairs[1], (std::pair<std::string, std::string>{"client_id", "halvix-desktop"}));
    EXPECT_EQ(form_pairs[2].first, "code");
    EXPECT_EQ(form_pairs[3], (std::pair<std::string, std::string>{"redirect_uri", s.redirect_uri}));
    EXPECT_EQ(form_pairs[4].first, "code_verifier");
    EXPECT_EQ(form_pairs[4].second.size(), 86U);
    EXPECT_EQ(pkce_challenge(form_pairs[4].second), s.challenge);
    // The issuer was confirmed with the manager.
    const auto lookups = f.server().requests_to("/api/auth/config");
    // A single issuer lookup at the manager, carrying the issuer from the callback.
    ASSERT_EQ(lookups.size(), 1U);
    EXPECT_EQ(lookups[0].query_value("issuer"), f.idp().issuer());

    // The stored session and what came with it.
    const auto session = f.stored_session();
    ASSERT_TRUE(session.has_value());
    EXPECT_FALSE(session->access_token.empty());
    EXPECT_TRUE(session->refresh_token.has_value());
    EXPECT_TRUE(session->id_token.has_value());
    EXPECT_EQ(session->token_endpoint, f.idp().token_endpoint());
    EXPECT_EQ(session->end_session_endpoint, f.idp().end_session_endpoint());
    EXPECT_EQ(session->userinfo_endpoint, f.idp().userinfo_endpoint());
    EXPECT_EQ(session->client_id, "halvix-desktop");
    // Within 30 s of now plus the 300 s lifetime in the provider's reply.
    EXPECT_NEAR(static_cast<double>(session->expires_at), static_cast<double>(test::unix_now() + 300), 30.0);
    auto cached = f.app.auth->load_tokens(f.db.db());
    ASSERT_TRUE(cached.has_value() && cached->has_value());
    // The tokens loaded through auth equal those stored.
    EXPECT_EQ(**cached, *session);
    EXPECT_EQ(f.db.setting("authSubject"), "user-1");
    EXPECT_EQ(f.db.setting("oidcIssuer"), f.idp().issuer());
    EXPECT_EQ(f.db.setting("oidcClientId"), "halvix-desktop");
    EXPECT_TRUE(f.db.token_metadata_expiry().has_value());
    auto profile_state = sign_in::profile::get_profile_state(f.db.db());
    ASSERT_TRUE(profile_state.has_value());
    ASSERT_TRUE(profile_state->organization_profile.has_value());
    EXPECT_EQ(profile_state->organization_profile->manager_url, f.manager().url());
    EXPECT_EQ(profile_state->organization_profile->organization_slug, "acme");

    // The earlier user's unsent audit rows are gone, and the log says how many.
    EXPECT_EQ(f.db.db().with_connection([](infrastructure::sqlite::Connection& c) {
        return c.query_optional_int64("SELECT count(*) FROM audit_log")->value_or(-1);
    }),
              0);
    const std::string log = f.app_log();
    // The count appears both in the structured context and in the message text.
    EXPECT_NE(log.find(R"("context":{"discardedAuditRecords":2})"), std::string::npos) << log;
    EXPECT_NE(log.find("別の持ち主の未送信の監査記録を2件捨てました"), std::string::npos) << log;
    // No secret reached the log.
    EXPECT_EQ(log.find(session->access_token), std::string::npos);
    EXPECT_EQ(log.find(form_pairs[4].second), std::string::npos);
}

// Each callback failure ends the sign-in with its text and stores nothing.
TEST(SignIn, CallbackFailuresEndWithTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(SignInFixture&)> arrange;
        std::function<std::string(SignInFixture&, const Started&)> query;
        std::string error;
    };
    // Most cases send the good callback and break something on the server side instead.
    const auto good = [](SignInFixture& f, const Started& s) { return f.good_callback_query(s); };
    const std::vector<Case> cases = {
        {"error callback", nullptr,
         [](SignInFixture&, const Started& s) { return "error=access_denied&state=" + form(s.state); },
         "認証エラー: access_denied"},
        {"error callback with text that is not a plain code", nullptr,
         [](SignInFixture&, const Started& s) {
             return "error=" + form("<b>Call 0800-FAKE now</b>") + "&state=" + form(s.state);
         },
         "認証エラー"},
        {"issuer the manager refuses", [](SignInFixture& f) { f.manager().confirm_issuer("https://other", "acme"); },
         good, "この組織ではサインインできません。管理者に確認してください"},
        {"issuer of another provider",
         [](SignInFixture&) {},
         [](SignInFixture& f, const Started& s) {
             // A valid code and state, but the issuer of some other provider.
             return "code=" + form(f.idp().issue_code(s.nonce)) + "&state=" + form(s.state) +
                    "&iss=" + form("https://elsewhere.example/realms/tenant-acme");
         },
         "認証サーバーの発行元が組織の形ではありません"},
        {"ID token for another client",
         [](SignInFixture& f) { f.idp().set_extra_claims({{"aud", "someone-else"}}); }, good,
         "IDトークンの宛先が一致しません"},
        {"ID token with another nonce", nullptr,
         [](SignInFixture& f, const Started& s) {
             // The code is bound to a different nonce from the one the sign-in started with.
             return "code=" + form(f.idp().issue_code("not-the-nonce")) + "&state=" + form(s.state) +
                    "&iss=" + form(f.idp().issuer());
         },
         "IDトークンのnonceが一致しません"},
        {"token endpoint redirects",
         [](SignInFixture& f) {
             // The token endpoint answers with a redirect. The 302 status ends the sign-in, and
             // /elsewhere must never be requested.
             f.server().route("POST", f.token_path(), test::Reply::redirect(302, f.server().url("/elsewhere")));
             f.server().route("POST", "/elsewhere", test::Reply::json(200, {{"unexpected", true}}));
         },
         good, "トークン取得に失敗しました（302）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case, since each case starts its own sign-in.
        SignInFixture f;
        if (c.arrange) c.arrange(f);
        const Started s = f.start();
        auto page = SignInFixture::browse(s, "/callback?" + c.query(f, s));
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->status, 200);  // the success page goes out before the exchange
        expect_error_event(f, c.error);
        ASSERT_TRUE(f.app.tasks->wait_idle(60s));
        EXPECT_FALSE(f.app.auth->is_login_in_progress());
        EXPECT_FALSE(f.stored_session().has_value());
        EXPECT_FALSE(f.db.setting("activeProfile").has_value());
        EXPECT_EQ(f.recorder->signed_in_count(), 0);
        EXPECT_EQ(f.recorder->synced_count(), 0);
        EXPECT_TRUE(f.server().requests_to("/elsewhere").empty());  // redirects are never followed
    }
}

TEST(SignIn, TimeOutAndCancel) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool cancel;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"time-out", 300ms, false, "認証がタイムアウトしました"},
        {"cancel", 300s, true, "認証がキャンセルされました"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture f;
        // The time-out case ends after 300 ms. The cancel case has 300 s, so within the test only
        // the cancel call can end it.
        f.app.sign_in_limits.callback_timeout = c.limit;
        const Started s = f.start();
        const auto began = std::chrono::steady_clock::now();
        if (c.cancel) f.app.auth->cancel();
        expect_error_event(f, c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);  // well short of the cancel case's limit
        ASSERT_TRUE(f.app.tasks->wait_idle(60s));
        EXPECT_FALSE(f.app.auth->is_login_in_progress());
        // The listener is gone.
        EXPECT_FALSE(SignInFixture::browse(s, "/callback").has_value());
    }
}

// Sign-out while the code exchange is already under way: the exchange stores
// nothing and activates no organisation after the sign-out returned.
TEST(SignIn, SignOutDuringTheCodeExchangeLeavesNothingBehind) {
    SignInFixture f;
    f.idp().set_code_exchange_delay(4s);  // room for a busy machine to see the request arrive
    const Started s = f.start();
    auto page = SignInFixture::browse(s, "/callback?" + f.good_callback_query(s));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);  // the success page goes out before the exchange
    // Polls for up to 30 s until the token request has arrived, so the sign-out happens while the
    // exchange waits on the delayed reply.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (f.server().requests_to(f.token_path()).empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(f.server().requests_to(f.token_path()).size(), 1U);

    // sign_out cancels the pending sign-in. The exchange, still waiting for its reply, must then
    // store nothing.
    auto signed_out = sign_out(f.app);
    ASSERT_TRUE(signed_out.has_value()) << signed_out.error();
    expect_error_event(f, "認証がキャンセルされました");
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    // Once the task is idle, the tokens, their metadata row, the subject, the issuer and the
    // active profile are all absent.
    EXPECT_FALSE(f.stored_session().has_value());
    EXPECT_FALSE(f.db.token_metadata_expiry().has_value());
    EXPECT_FALSE(f.db.setting("authSubject").has_value());
    EXPECT_FALSE(f.db.setting("oidcIssuer").has_value());
    EXPECT_FALSE(f.db.setting("activeProfile").has_value());
    EXPECT_EQ(f.recorder->signed_in_count(), 0);
    EXPECT_EQ(f.recorder->synced_count(), 0);
}

TEST(SignIn, SecondSignInReplacesTheFirst) {
    SignInFixture f;
    const Started first = f.start();
    // Starting again cancels the first sign-in: the second gets a new port and state, and the
    // first produces its error event.
    const Started second = f.start();
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.state, second.state);

    expect_error_event(f, "認証がキャンセルされました");
    // The first task ended without taking the newer sign-in with it.
    EXPECT_TRUE(f.app.auth->is_login_in_progress());
    // The first listener has been closed.
    EXPECT_FALSE(SignInFixture::browse(first, "/callback").has_value());

    auto page = SignInFixture::browse(second, "/callback?" + f.good_callback_query(second));
    ASSERT_TRUE(page.has_value());
    auto event = f.recorder->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "auth-callback-success");
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    EXPECT_FALSE(f.app.auth->is_login_in_progress());
    EXPECT_TRUE(f.stored_session().has_value());
}

TEST(SignIn, FlowGateRefusesSignInWhileAnUpdateInstalls) {
    SignInFixture f;
    auto& gate = *f.app.flow_gate;
    // An update install holds the gate, so the sign-in must be refused before any socket is
    // opened.
    ASSERT_TRUE(gate.try_begin_update_install(*f.app.auth, *f.app.connector_oauth));

    const std::size_t descriptors = open_descriptors();
    auto refused = start_login(f.app);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "アプリの更新を適用しています。再起動後にもう一度お試しください");
    EXPECT_EQ(open_descriptors(), descriptors);  // no socket was opened
    EXPECT_FALSE(f.app.auth->is_login_in_progress());

    // Ending the install lets a sign-in start. That sign-in in turn blocks a new install until it
    // is cancelled and its task is idle.
    gate.update_install_abort();
    const Started s = f.start();
    EXPECT_FALSE(gate.try_begin_update_install(*f.app.auth, *f.app.connector_oauth));  // a sign-in is pending
    f.app.auth->cancel();
    expect_error_event(f, "認証がキャンセルされました");
    ASSERT_TRUE(f.app.tasks->wait_idle(60s));
    EXPECT_TRUE(gate.try_begin_update_install(*f.app.auth, *f.app.connector_oauth));
}

// ---- the loopback listener ----

TEST(SignInListener, OtherPathsGetTheNotFoundPageAndTheWaitGoesOn) {
    SignInFixture f;
    const Started s = f.start();
    // A trailing slash and a different letter case both miss the exact /callback path.
    for (const char* path : {"/favicon.ico", "/callback/", "/", "/Callback?code=x"}) {
        auto page = SignInFixture::browse(s, path);
        ASSERT_TRUE(page.has_value()) << path;
        EXPECT_EQ(page->status, 404) << path;
        EXPECT_EQ(page->body, sign_in::oauth_callback_page::not_found_page());
        EXPECT_EQ(page->header("Content-Security-Policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'");
    }
    // Stray requests produce no events, and the same sign-in then completes normally.
    EXPECT_EQ(f.recorder->event_count(), 0U);
    auto page = SignInFixture::browse(s, "/callback?" + f.good_callback_query(s));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    auto event = f.recorder->next_event();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "auth-callback-success");
}

// Anything on the machine can connect to the listener: only the provider's answer
// to this sign-in ends it. Broken connections are dropped and the wait goes on.
TEST(SignInListener, BrokenConnectionsAreDroppedAndTheWaitGoesOn) {
    struct Case {
        const char* name;
        std::optional<std::string> sent;  // none: connect and close at once
    };
    const std::vector<Case> cases = {
        {"closed without a byte", std::nullopt},
        {"one word", std::string("GET\r\n\r\n")},
        {"silent", std::string()},
        {"target not a URL", std::string("GET :99999/callback HTTP/1.1\r\n\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignInFixture f;
        // Short, for the silent connection; the browser's request below is sent as soon as it
        // has connected, well within it.
        f.app.sign_in_limits.read_timeout = 1s;
        const Started s = f.start();
        auto client = platform::loopback::TcpStream::connect_loopback(s.port);
        ASSERT_TRUE(client.has_value());
        if (!c.sent) {
            client->close();
        } else {
            if (!c.sent->empty()) {
                ASSERT_TRUE(client->write_all(*c.sent).has_value());
            }
            // The listener drops the connection (after its read time-out for the silent one).
            ASSERT_TRUE(client->set_read_timeout(60s).has_value());
            const auto ended = client->read_once(1);
            // A clean close reads as an empty string. Any error other than a time-out, such as a
            // reset, also counts as dropped.
            if (ended) {
                EXPECT_EQ(*ended, "");
            } else {
                EXPECT_NE(ended.error(), platform::loopback::os_error_text(ETIMEDOUT));
            }
        }
        EXPECT_EQ(f.recorder->event_count(), 0U);
        // The sign-in is still waiting, and the real callback then completes it.
        EXPECT_TRUE(f.app.auth->is_login_in_progress());
        ASSERT_NO_FATAL_FAILURE(f.complete_sign_in(s));
    }
}

// Connections that stay silent (with a read time-out far beyond the test) hold up
// neither another request nor the browser's callback; they close with the wait,
// never answered.
TEST(SignInListener, SilentConnectionsHoldUpNoCallback) {
    SignInFixture f;
    // An hour-long read time-out keeps the idle connections open for the whole test.
    f.app.sign_in_limits.read_timeout = 1h;
    const Started s = f.start();
    // 64 connections that never send anything.
    auto silent = test_support::IdlePeers::to_loopback_port(s.port, 64);
    ASSERT_TRUE(silent.has_value()) << silent.error();

    auto stray = SignInFixture::browse(s, "/favicon.ico");
    ASSERT_TRUE(stray.has_value()) << stray.error().message;
    EXPECT_EQ(stray->status, 404);
    EXPECT_EQ(silent->count(test_support::IdlePeers::Seen::Idle), 64U);  // still connected, still waiting

    ASSERT_NO_FATAL_FAILURE(f.complete_sign_in(s));
    // Completing the sign-in closes the listener, and with it every idle connection.
    ASSERT_TRUE(silent->wait_none_idle());
    EXPECT_EQ(silent->count(test_support::IdlePeers::Seen::Closed), 64U);
}

// A callback with another state (or none), with or without an "error", belongs to no
// sign-in of ours: it gets the rejected page and the sign-in keeps waiting.
TEST(SignInListener, CallbacksOfAnotherStateAreRejectedAndTheWaitGoesOn) {
    SignInFixture f;
    const Started s = f.start();
    // A good code with another state, no state at all, errors with another state or none, and the
    // real state missing its first character.
    const std::vector<std::string> strangers = {
        "code=" + form(f.idp().issue_code(s.nonce)) + "&state=other&iss=" + form(f.idp().issuer()),
        "code=c&iss=x",
        "error=access_denied&error_description=" + form("Your account is locked, call 0800") + "&state=other",
        "error=access_denied",
        "state=" + form(s.state.substr(1)) + "&code=c",
    };
    for (const auto& query : strangers) {
        auto page = SignInFixture::browse(s, "/callback?" + query);
        ASSERT_TRUE(page.has_value()) << query;
        // Each one gets status 400 and the rejected page, whatever error description it carried.
        EXPECT_EQ(page->status, 400) << query;
        EXPECT_EQ(page->body, sign_in::oauth_callback_page::rejected_page());
        EXPECT_EQ(page->header("Content-Security-Policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; script-src 'none'");
    }
    EXPECT_EQ(f.recorder->event_count(), 0U);
    EXPECT_TRUE(f.app.auth->is_login_in_progress());

    ASSERT_NO_FATAL_FAILURE(f.complete_sign_in(s));
}

TEST(SignInListener, ExchangeReceivesTheCallbackWithoutThePort) {
    // Only the listener from the binding is kept, and it is made non-blocking before the wait.
    platform::loopback::TcpListener listener = std::move(bind_loopback_callback()->listener);
    ASSERT_TRUE(listener.set_nonblocking(true).has_value());
    const std::uint16_t port = *listener.local_port();
    // A browser thread sends one callback request and reads the answer; std::jthread joins it when
    // the test ends. If the connection fails the thread returns, and the wait then runs into its
    // limit.
    std::jthread browser([port] {
        auto client = platform::loopback::TcpStream::connect_loopback(port);
        if (!client) return;
        (void)client->write_all("GET /callback?code=a+b&state=s%21&iss=https%3A%2F%2Fi HTTP/1.1\r\nHost: x\r\n\r\n");
        (void)client->read_once(65536);
    });
    // The expected state is the decoded value s!, which matches the percent-encoded state in the
    // request.
    auto url = wait_for_callback(listener, make_cancel_flag(), "s!", {5s, 10ms, 1s});
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), "http://127.0.0.1/callback?code=a+b&state=s%21&iss=https%3A%2F%2Fi");
    EXPECT_EQ(query_value(*url, "code"), "a b");
    EXPECT_EQ(query_value(*url, "state"), "s!");
    // The listener is closed once the callback has been received.
    EXPECT_FALSE(listener.is_open());
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
