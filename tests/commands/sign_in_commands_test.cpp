// The sign-in, profile and session commands through the dispatcher, with the
// browser played by an HTTP client that follows the start address's redirect URI.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "application/sign_in/profile.hpp"
#include "commands/desktop_fixture.hpp"
#include "application/manager_sync/device_sync/status.hpp"

namespace halvix::commands {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using test::Reply;
using test::signin::path_of;
using test::signin::SignInFixture;
using test::signin::Started;

// Fixture over the desktop fixture with two helpers: login starts a browser sign-in through the
// dispatcher, and come_back completes it at the loopback listener. Together they let each test
// drive the whole redirect flow.
class SignInCommands : public test::desktop::DesktopFixture {
protected:
    // auth_login, with the start address taken apart.
    Started login() {
        // The answer has two layers: an optional that is empty when nothing answered (reported as
        // "unhandled"), and inside it a success-or-error result whose error is the command's text.
        // Both layers are checked before the string is read.
        auto answer = Dispatcher(app).invoke_and_wait("auth_login", Json::object());
        EXPECT_TRUE(answer.has_value());
        if (!answer || !*answer) {
            ADD_FAILURE() << (answer ? answer->error() : "unhandled");
            // A default Started is returned so the caller still gets a value; the failure has
            // already been recorded, and the caller's later expectations fail on its empty fields.
            return {};
        }
        EXPECT_TRUE((*answer)->is_string());
        // take_apart splits the start address into the fields the tests read: the port, the state,
        // the redirect URI and the query parameters.
        return SignInFixture::take_apart((*answer)->get<std::string>());
    }

    // The browser coming back from the identity provider with this sign-in's code.
    void come_back(const Started& s) {
        // The request goes to the listener behind s's redirect URI, with the query that
        // good_callback_query builds for this sign-in's state.
        auto page = SignInFixture::browse(s, "/callback?" + good_callback_query(s));
        // Being in a void helper, a failed ASSERT here returns only from come_back, not from the
        // calling test.
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->status, 200);
    }
};

// A well-formed body for GET /api/desktop/v1/session. Its user id and organization id are the
// values later found in the desktopManagerUserId and desktopOrganizationId settings.
Json session_body() {
    return Json{{"user", {{"id", "u1"}, {"sub", "user-1"}, {"role", "MEMBER"}}},
                {"organization", {{"id", "o1"}, {"slug", "acme"}, {"name", "Acme"}}},
                {"groups", Json::array()},
                {"orgUnits", Json::array()},
                {"permissions", Json::array()},
                {"features", {{"catalog", true}, {"policySync", true}, {"auditLogSync", true}}},
                {"policyVersion", "4"}};
}

// Runs one sign-in end to end. Before it, the commands answer as unauthenticated; while the
// browser is away, update installs are refused; after the callback, the session is stored and the
// profile is built from ID token claims alone. The test then fetches the desktop session and
// checks how refusals are reported.
TEST_F(SignInCommands, SignInThenProfileAndSession) {
    // The name keeps its surrounding spaces, and auth_get_profile later expects them back
    // unchanged, so the ID token's claims are not trimmed.
    idp().set_extra_claims({{"name", "  Hanako Yamada "}, {"email", "hanako@acme.example"},
                            {"preferred_username", "hanako"}});
    // A record left by the last sign-out is marked as preparing once signed in.
    application::manager_sync::device_sync::SyncRecord signed_out;
    signed_out.state = application::manager_sync::device_sync::SyncState::SignedOut;
    signed_out.checked_at = "2026-01-01T00:00:00Z";
    // The record is stored before sign-in, so tray_get_status can show its state moving from
    // signed out to preparing.
    store_sync_record(signed_out);

    // With no session, auth_get_profile fails with AUTH_REQUIRED and get_profile_state reports no
    // active profile.
    EXPECT_EQ(call("auth_is_authenticated"), "false");
    EXPECT_EQ(call("auth_get_profile"), "error: AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。");
    EXPECT_EQ(call("get_profile_state"),
              R"({"activeProfile":null,"organizationProfile":null,"hasCompletedInitialProfileSetup":false})");

    const Started s = login();
    // The start address is the manager's /auth/desktop/start with a PKCE code challenge as its
    // first parameter, and S256 as the challenge method.
    EXPECT_TRUE(s.start_url.starts_with(manager().url() + "/auth/desktop/start?code_challenge="));
    EXPECT_EQ(s.param("code_challenge_method"), "S256");
    // The redirect URI is the loopback listener on the port the app chose, which is where
    // come_back sends the browser.
    EXPECT_EQ(s.redirect_uri, "http://127.0.0.1:" + std::to_string(s.port) + "/callback");
    // While the browser is away: the sign-in is pending and an update may not start.
    EXPECT_EQ(call("update_install_begin"), "false");
    come_back(s);
    // One event, with a null payload, marks the successful callback.
    EXPECT_EQ(next_event(), "auth-callback-success null");
    // Waiting for the sign-in task lets it finish before any state is read. With no sign-in
    // pending, update_install_begin now succeeds; the abort releases it, because auth_login is
    // refused while an install is under way.
    ASSERT_TRUE(app.tasks->wait_idle(60s));
    EXPECT_EQ(call("update_install_begin"), "true");
    EXPECT_EQ(call("update_install_abort"), "null");

    EXPECT_TRUE(session_stored());
    EXPECT_EQ(call("auth_is_authenticated"), "true");
    EXPECT_EQ(call("auth_get_profile"),
              R"({"name":"  Hanako Yamada ","email":"hanako@acme.example","preferredUsername":"hanako","subject":"user-1"})");
    // The ID token carried everything: the provider's userinfo was not asked.
    EXPECT_TRUE(server().requests_to(path_of(idp().userinfo_endpoint())).empty());
    const auto state = Json::parse(call("get_profile_state"));
    // The sign-in switched the active profile to the organization one.
    EXPECT_EQ(state["activeProfile"], "organization");
    EXPECT_EQ(state["organizationProfile"]["organizationSlug"], "acme");
    const auto status = Json::parse(call("tray_get_status"));
    EXPECT_EQ(status["sync"]["state"], "preparing");

    // The desktop session from the manager, with the session's access token.
    server().route("GET", "/api/desktop/v1/session", Reply::json(200, session_body()));
    const auto session = Json::parse(call("desktop_session_get"));
    EXPECT_EQ(session["organization"]["name"], "Acme");
    EXPECT_EQ(session["policyVersion"], "4");
    const auto asked = server().requests_to("/api/desktop/v1/session");
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + stored_session()->access_token);
    // Fetching the session also stores the user's and the organization's ids as settings.
    EXPECT_EQ(db.setting("desktopManagerUserId"), "u1");
    EXPECT_EQ(db.setting("desktopOrganizationId"), "o1");

    // A 401 is the manager's text (or the status), and the session stays.
    const std::pair<Reply, std::string> refusals[] = {
        {Reply::json(401, {{"error", "端末の登録が取り消されました"}}), "error: 端末の登録が取り消されました"},
        {Reply::empty(401), "error: 管理サーバーへのリクエストに失敗しました（401）"},
        {Reply::json(200, {{"user", "nobody"}}), "error: 管理サーバーからの応答フォーマットが不正です"},
    };
    // Each row replaces the route. The third row is a 200 whose user is a string instead of an
    // object, so it is reported as a format error and not as a status.
    for (const auto& [reply, text] : refusals) {
        server().route("GET", "/api/desktop/v1/session", reply);
        EXPECT_EQ(call("desktop_session_get"), text);
    }
    // After the three refusals the session is still held, and the only event recorded so far is
    // the callback's success.
    EXPECT_EQ(call("auth_is_authenticated"), "true");
    EXPECT_EQ(recorder->event_count(), 1U);  // no "auth-session-expired"
}

// When a stored ID token lacks name, email and preferred username, the profile is filled from
// userinfo. If the token has an email, the token alone answers, with a blank name turned into
// null. A userinfo call that fails or returns a non-object leaves only the subject.
TEST_F(SignInCommands, ProfileCompletedFromUserinfo) {
    struct Case {
        const char* name;
        Json id_token_claims;  // merged into the ID token
        Reply userinfo;
        std::string profile;
        // Whether this case's auth_get_profile should send exactly one request to the userinfo
        // endpoint.
        bool asked;
    };
    const Json info = {{"sub", "user-1"}, {"name", "From Userinfo"}, {"email", "info@acme.example"},
                       {"preferred_username", "info"}};
    const std::vector<Case> cases = {
        {"only sub in the ID token", Json::object(), Reply::json(200, info),
         R"({"name":"From Userinfo","email":"info@acme.example","preferredUsername":"info","subject":"user-1"})", true},
        {"blank name: completed, the ID token's email kept", {{"name", " "}, {"email", "id@acme.example"}},
         Reply::json(200, info),
         R"({"name":null,"email":"id@acme.example","preferredUsername":null,"subject":"user-1"})", false},
        {"userinfo fails: the claims as they are", Json::object(), Reply::empty(500),
         R"({"name":null,"email":null,"preferredUsername":null,"subject":"user-1"})", true},
        {"userinfo not an object", Json::object(), Reply::json(200, Json::array({1})),
         R"({"name":null,"email":null,"preferredUsername":null,"subject":"user-1"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        idp().set_extra_claims(c.id_token_claims);
        auto session = issued_session(300);
        // The ID token the provider would issue with these claims.
        session.id_token = idp().id_token("n", c.id_token_claims);
        store(session);
        server().route("GET", path_of(idp().userinfo_endpoint()), c.userinfo);
        // Requests are cleared so the count below covers only this case's auth_get_profile.
        server().clear_requests();
        EXPECT_EQ(call("auth_get_profile"), c.profile);
        const auto asked = server().requests_to(path_of(idp().userinfo_endpoint()));
        ASSERT_EQ(asked.size(), c.asked ? 1U : 0U);
        if (c.asked) {
            // The userinfo request carries the stored session's access token as its bearer.
            EXPECT_EQ(asked[0].header("Authorization"), "Bearer opaque-access-1");
        }
    }
}

// A second login while the first is pending cancels the first. The first's task then finishes
// later, and it must not clear the pending flag that the second sign-in set.
TEST_F(SignInCommands, ACancelRacingANewerSignIn) {
    const Started first = login();
    const Started second = login();
    ASSERT_NE(first.state, second.state);
    // The newer sign-in cancelled the older one...
    EXPECT_EQ(next_event(), "auth-callback-error \"認証がキャンセルされました\"");
    // ...whose task, ending after the newer one was recorded, leaves it pending.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(app.auth->is_login_in_progress());
    // The update is refused because the second sign-in is still pending.
    EXPECT_EQ(call("update_install_begin"), "false");
    // The request fails because cancelling the first sign-in closed its loopback listener.
    EXPECT_FALSE(SignInFixture::browse(first, "/callback").has_value());  // its listener is closed
    come_back(second);
    EXPECT_EQ(next_event(), "auth-callback-success null");
    ASSERT_TRUE(app.tasks->wait_idle(60s));
    EXPECT_EQ(call("auth_is_authenticated"), "true");

    // auth_cancel_login cancels the one pending; with none pending it does nothing.
    const Started third = login();
    // Cancelling a pending sign-in answers null and emits the cancellation event. The second call
    // finds nothing pending and also answers null, and the empty next_event(100ms) shows it
    // emitted nothing.
    EXPECT_EQ(call("auth_cancel_login"), "null");
    EXPECT_EQ(next_event(), "auth-callback-error \"認証がキャンセルされました\"");
    EXPECT_EQ(call("auth_cancel_login"), "null");
    ASSERT_TRUE(app.tasks->wait_idle(60s));
    EXPECT_FALSE(app.auth->is_login_in_progress());
    EXPECT_EQ(next_event(100ms), "");
    // The third sign-in's listener is closed too, so its callback cannot arrive.
    EXPECT_FALSE(SignInFixture::browse(third, "/callback").has_value());
}

// auth_login checks lastManagerUrl before starting anything. Each bad value yields its own error,
// leaves no sign-in in progress and no setup counted by the flow gate. An install in progress is
// refused even with a valid URL.
TEST_F(SignInCommands, SignInStartFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> last_manager_url;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no manager", std::nullopt, "error: 管理サーバーのURLが設定されていません。管理者に確認してください"},
        {"not https", "http://manager.example", "error: 管理サーバーのURLはhttps://で指定してください"},
        {"not a URL", "https://", "error: 管理サーバーのURLが不正です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.last_manager_url) {
            db.set("lastManagerUrl", *c.last_manager_url);
        } else {
            // The "no manager" case is made by deleting the setting; the delete itself must
            // succeed.
            ASSERT_TRUE(db.db().delete_setting("lastManagerUrl").has_value());
        }
        EXPECT_EQ(call("auth_login"), c.answer);
        EXPECT_FALSE(app.auth->is_login_in_progress());
        EXPECT_EQ(app.flow_gate->snapshot().setup_count, 0U);
    }
    // While an update installs: refused before anything else.
    db.set("lastManagerUrl", manager().url());
    EXPECT_EQ(call("update_install_begin"), "true");
    EXPECT_EQ(call("auth_login"), "error: アプリの更新を適用しています。再起動後にもう一度お試しください");
    EXPECT_EQ(call("update_install_abort"), "null");
    // None of these refusals emitted an event.
    EXPECT_EQ(recorder->event_count(), 0U);
}

// An expired session whose refresh token the provider refuses makes auth_is_authenticated answer
// false. It emits session-expired once and deletes the session; a second call finds nothing and
// emits nothing.
TEST_F(SignInCommands, IsAuthenticatedAfterARefusedRefresh) {
    // An expired session whose refresh the provider refuses: signed out, told once.
    auto session = issued_session(10);
    session.refresh_token = "revoked-refresh-token";
    store(session);
    EXPECT_EQ(call("auth_is_authenticated"), "false");
    EXPECT_EQ(next_event(), "auth-session-expired \"認証セッションの有効期限が切れました。再度ログインしてください。\"");
    EXPECT_FALSE(session_stored());
    EXPECT_EQ(call("auth_is_authenticated"), "false");
    EXPECT_EQ(next_event(100ms), "");

    // A provider that cannot be reached is an error, not "signed out".
    auto unreachable = issued_session(10);
    // Port 1 on loopback cannot be reached. The result is an error without AUTH_REQUIRED, and the
    // session is kept, so a network failure is not treated as a refusal.
    unreachable.token_endpoint = "https://127.0.0.1:1/token";
    store(unreachable);
    const std::string answer = call("auth_is_authenticated");
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    EXPECT_EQ(answer.find("AUTH_REQUIRED"), std::string::npos) << answer;
    EXPECT_TRUE(session_stored());
}

TEST_F(SignInCommands, ConnectWithAnOrganizationCodeThenSignIn) {
    auto config = app.configuration();
    config.cloud_domain = "halvix.example";
    config.public_api_base = server().base_url();
    // The held configuration is const behind a shared pointer, so a copy is edited and a new
    // pointer replaces it.
    app.config = std::make_shared<const application::handle::app_config::AppConfig>(std::move(config));
    // With no remembered manager, the organization code alone decides the target.
    ASSERT_TRUE(db.db().delete_setting("lastManagerUrl").has_value());
    const std::string lookup = "/v1/organizations/acme/connection";
    struct Case {
        const char* code;
        std::optional<Reply> reply;  // none: no lookup expected
        // The answer queued for the confirmation dialog; it is empty for rows that never reach the
        // dialog.
        std::optional<bool> confirm;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"ac_me", std::nullopt, std::nullopt, R"({"result":"notFound"})"},
        {"acme", Reply::json(404, {{"error", "unknown"}}), std::nullopt, R"({"result":"notFound"})"},
        {"acme", Reply::empty(429), std::nullopt, R"({"result":"rateLimited"})"},
        {"acme", Reply::json(200, {{"managerUrl", "https://acme.other.example/t/acme"}}), std::nullopt,
         R"({"result":"unreachable"})"},
        {"acme", Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}}), false,
         R"({"result":"cancelled"})"},
        {"  ACME ", Reply::json(200, {{"managerUrl", "https://acme.halvix.example/t/acme"}}), true,
         R"({"result":"connected"})"},
    };
    // Row by row: "ac_me" is rejected without a lookup; a 404 gives notFound; a 429 gives
    // rateLimited; a manager URL outside the cloud domain gives unreachable; a declined dialog
    // gives cancelled. "  ACME " still looks up acme, so the code is trimmed and lower-cased.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.answer);
        server().clear_requests();
        // The route is removed each row, so a row without a reply does not reuse the previous
        // row's route.
        server().remove_route("GET", lookup);
        if (c.reply) server().route("GET", lookup, *c.reply);
        if (c.confirm) shell.dialogs->answer(*c.confirm);
        EXPECT_EQ(call("connect_with_organization_code", Json{{"code", c.code}}), c.answer);
        EXPECT_EQ(server().requests_to(lookup).size(), c.reply ? 1U : 0U);
    }
    // Only the two rows whose manager URL lay inside halvix.example showed a dialog.
    EXPECT_EQ(shell.dialogs->shown().size(), 2U);
    // The connected row's manager URL and code are remembered, and the target can still change.
    EXPECT_EQ(call("connection_target_status"),
              R"({"canChangeTarget":true,"rememberedTarget":{"managerUrl":"https://acme.halvix.example/t/acme",)"
              R"("organizationCode":"acme"}})");

    // The next sign-in goes to the remembered manager with its organisation.
    const Started s = login();
    EXPECT_TRUE(s.start_url.starts_with("https://acme.halvix.example/auth/desktop/start?")) << s.start_url;
    // The organization code travels to the manager as the tenant parameter.
    EXPECT_EQ(s.param("tenant"), "acme");
    // The sign-in is cancelled so none is left pending.
    EXPECT_EQ(call("auth_cancel_login"), "null");
    EXPECT_EQ(next_event(), "auth-callback-error \"認証がキャンセルされました\"");

    // With an organisation profile active the target cannot change: no lookup.
    ASSERT_TRUE(application::sign_in::profile::activate_organization(db.db(), manager().url(), std::string("acme"), clock));
    server().clear_requests();
    EXPECT_EQ(call("connect_with_organization_code", Json{{"code", "acme"}}), R"({"result":"unavailable"})");
    EXPECT_TRUE(server().requests_to(lookup).empty());
}

}  // namespace
}  // namespace halvix::commands
