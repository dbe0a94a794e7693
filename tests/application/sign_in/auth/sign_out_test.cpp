/*
 * Tests sign-out and the local ending of a session against a SessionFixture holding tokens the
 * identity provider really issued. Most tests store a session, call logout, sign_out or
 * end_session_locally, and then check what reached the end-session path on the test server,
 * whether the secret, the token metadata, authSubject and activeProfile are still in the database,
 * how often the cleanup hook ran, and which events the page got. Store failures are injected as
 * SQLite triggers that abort a delete with a known message. Each table-driven case builds its own
 * fixture, so no state carries over.
 */
#include "application/sign_in/auth/sign_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/session_fixture.hpp"
#include "application/sign_in/profile.hpp"
#include "infrastructure/secure_store.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::signin::SessionFixture;
using Form = std::vector<std::pair<std::string, std::string>>;

// Makes SQLite refuse a statement from now on (fault injection for the store).
void refuse(SessionFixture& f, const std::string& trigger) {
    // The trigger stays in the fixture's database, so every later DELETE it matches aborts with
    // the RAISE message, and the tests look for that message in the returned error.
    auto made = f.db.db().with_connection(
        [&](infrastructure::sqlite::Connection& c) { return c.execute_batch(trigger); });
    ASSERT_TRUE(made.has_value()) << made.error();
}

bool secret_stored(SessionFixture& f) {
    // The outer result is the read itself, which must succeed; the inner optional tells whether a
    // tokens secret exists.
    auto secret = f.db.db().with_connection([](infrastructure::sqlite::Connection& c) {
        return infrastructure::secure_store::get_secret(c, kTokensNamespace, kTokensAccount);
    });
    EXPECT_TRUE(secret.has_value());
    return secret.has_value() && secret->has_value();
}

void activate(SessionFixture& f) {
    // Gives the fixture an active profile for organisation "acme", so a test can check whether
    // sign-out reset it.
    auto active = sign_in::profile::activate_organization(f.db.db(), f.manager().url(), std::string("acme"), f.clock);
    ASSERT_TRUE(active.has_value()) << active.error();
}

TEST(SignOut, EndSessionEndpointRule) {
    // Only https to any host, or http to a loopback host (127.x addresses, localhost, [::1]), is
    // accepted. Http to a private address, or to a name merely starting with "127.", is rejected,
    // as are other schemes, unparseable text and the empty string.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://idp.example/realms/x/logout", true},
        {"https://idp.example/logout?x=1", true},
        {"http://127.0.0.1:8080/logout", true},
        {"http://127.9.9.9/logout", true},
        {"http://localhost/logout", true},
        {"http://[::1]:9000/logout", true},
        {"http://idp.example/logout", false},
        {"http://10.0.0.1/logout", false},
        {"http://127.example/logout", false},
        {"ftp://127.0.0.1/logout", false},
        {"file:///tmp/logout", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) {
        EXPECT_EQ(end_session_endpoint_allowed(url), allowed) << url;
    }
}

TEST(SignOut, RevertFailuresAndTheReply) {
    tool_config::RevertResults results;
    results[tool_config::Tool::GeminiCli] = std::unexpected(std::string("gemini broke"));
    results[tool_config::Tool::ClaudeCode] = tool_config::RevertOutcome{{"a"}, {"b"}};
    results[tool_config::Tool::Codex] = std::unexpected(std::string("codex broke"));
    // Only the failed tools appear: the ClaudeCode outcome was a success. The expected list puts
    // codex before gemini-cli, whatever order they were set in.
    const auto failures = revert_failures(results);
    EXPECT_EQ(failures, (std::vector<handle::RevertFailure>{{"codex", "codex broke"}, {"gemini-cli", "gemini broke"}}));
    EXPECT_EQ(common::json::dump_compact(to_json(SignOutResult{failures})),
              R"({"revertFailures":[{"tool":"codex","message":"codex broke"},)"
              R"({"tool":"gemini-cli","message":"gemini broke"}]})");
    // With no failures the JSON still has revertFailures, as an empty array.
    EXPECT_EQ(common::json::dump_compact(to_json(SignOutResult{})), R"({"revertFailures":[]})");

    // Nothing recorded as written: nothing to revert and nothing reported.
    SessionFixture f;
    // A new fixture has recorded no written tool settings, so there is nothing to revert and no
    // failure.
    EXPECT_TRUE(revert_tool_settings(f.db.db(), f.clock).empty());
}

TEST(SignOut, EndSessionRequestAndLocalRemoval) {
    // Builds the form expected at the end-session endpoint from the session after its edit:
    // client_id, the refresh token, and id_token_hint only when the ID token was kept.
    const auto session_form = [](bool with_id_token) {
        return [with_id_token](const StoredTokens& t) {
            Form form = {{"client_id", "halvix-desktop"}, {"refresh_token", *t.refresh_token}};
            if (with_id_token) form.emplace_back("id_token_hint", *t.id_token);
            return form;
        };
    };
    struct Expect {
        const char* name;
        std::function<void(SessionFixture&, StoredTokens&)> edit;
        std::function<std::optional<Form>(const StoredTokens&)> sent;  // none: no end-session request
    };
    // The last three cases must send nothing: no endpoint, no refresh token to end, or an endpoint
    // whose scheme is not allowed.
    const std::vector<Expect> cases = {
        {"with ID token", nullptr, session_form(true)},
        {"without ID token", [](SessionFixture&, StoredTokens& t) { t.id_token.reset(); }, session_form(false)},
        {"no end-session endpoint", [](SessionFixture&, StoredTokens& t) { t.end_session_endpoint.reset(); },
         [](const StoredTokens&) { return std::optional<Form>(); }},
        {"no refresh token", [](SessionFixture&, StoredTokens& t) { t.refresh_token.reset(); },
         [](const StoredTokens&) { return std::optional<Form>(); }},
        {"endpoint neither https nor loopback http",
         [](SessionFixture& f, StoredTokens& t) {
             // Points at the test server's own port and end-session path with an ftp scheme, so
             // only the scheme rule can stop the request.
             t.end_session_endpoint = "ftp://127.0.0.1:" + std::to_string(f.server().port()) + f.end_session_path();
         },
         [](const StoredTokens&) { return std::optional<Form>(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto session = f.issued_session(300);
        if (c.edit) c.edit(f, session);
        f.store(session);
        f.db.set("authSubject", "user-1");
        // A pending login is put into the auth state; logout must set its cancel flag and leave no
        // login in progress.
        const auto pending = make_cancel_flag();
        f.app.auth->replace(pending);

        auto done = logout(f.app);
        ASSERT_TRUE(done.has_value()) << done.error();

        const auto requests = f.server().requests_to(f.end_session_path());
        if (const auto expected = c.sent(session)) {
            ASSERT_EQ(requests.size(), 1U);
            EXPECT_EQ(requests[0].method, "POST");
            EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(requests[0].form(), *expected);
        } else {
            EXPECT_TRUE(requests.empty());
        }
        // Every case clears the local state whether or not a request was sent, runs the cleanup
        // hook exactly once, and emits no event.
        EXPECT_TRUE(pending->load());
        EXPECT_FALSE(f.app.auth->is_login_in_progress());
        EXPECT_FALSE(secret_stored(f));
        EXPECT_FALSE(f.db.token_metadata_expiry().has_value());
        EXPECT_FALSE(f.db.setting("authSubject").has_value());
        EXPECT_EQ(f.cleanups.load(), 1);
        EXPECT_TRUE(f.event_names().empty());
        // Afterwards asking for an access token fails with the auth-required error.
        auto after = get_valid_access_token(f.app);
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error(), auth_required_error());
    }
}

TEST(SignOut, WithoutSessionEverythingLocalStillRuns) {
    SessionFixture f;
    // Token metadata and authSubject exist but no secret does; logout must still remove both, make
    // no request and run the cleanup once.
    ASSERT_TRUE(f.db.db().replace_auth_token_metadata(f.now() + 60));
    f.db.set("authSubject", "user-1");
    auto done = logout(f.app);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(f.server().requests().empty());
    EXPECT_FALSE(f.db.token_metadata_expiry().has_value());
    EXPECT_FALSE(f.db.setting("authSubject").has_value());
    EXPECT_EQ(f.cleanups.load(), 1);
}

TEST(SignOut, TheProviderIsAskedBeforeTheSessionIsDeleted) {
    SessionFixture f;
    f.store(f.issued_session(300));
    // -1 means the handler never ran; 1 means the secret was still stored while the provider was
    // being asked.
    std::atomic<int> stored_when_asked{-1};
    f.server().route("POST", f.end_session_path(), [&](const test::RecordedRequest&) {
        stored_when_asked = secret_stored(f) ? 1 : 0;
        return Reply::empty(204);
    });
    ASSERT_TRUE(logout(f.app).has_value());
    EXPECT_EQ(stored_when_asked.load(), 1);
    EXPECT_FALSE(secret_stored(f));
}

TEST(SignOut, HttpToALoopbackHostIsAccepted) {
    test::TestServer plain(test::Scheme::Http);
    plain.route("POST", "/logout", Reply::empty(200));
    // The same plain-HTTP server is reached both by loopback address and by the name localhost.
    for (const auto& endpoint : {plain.url("/logout"), plain.localhost_url("/logout")}) {
        SCOPED_TRACE(endpoint);
        SessionFixture f;
        auto session = f.issued_session(300);
        session.end_session_endpoint = endpoint;
        f.store(session);
        // The plain server outlives each iteration, so its request log is cleared before each
        // logout.
        plain.clear_requests();
        ASSERT_TRUE(logout(f.app).has_value());
        const auto sent = plain.requests_to("/logout");
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].form_value("refresh_token"), session.refresh_token);
    }
}

TEST(SignOut, EndSessionEndpointThatNeverAnswersOrRedirects) {
    // The request must reach the server before its time-out runs out, which on a loaded
    // machine (the TLS handshake) can take longer than the first time-out tried: each try
    // that did not get there is made again with twice the time-out.
    for (auto timeout = std::chrono::milliseconds(2s);; timeout *= 2) {
        SCOPED_TRACE("never answers, time-out " + std::to_string(timeout.count()) + " ms");
        SessionFixture f;
        // The 10-minute delay below makes this time-out the only thing that ends the wait.
        f.app.sign_in_limits.request_timeout = timeout;
        // Cut short only when the server stops, after the sign-out returned.
        f.server().route("POST", f.end_session_path(), Reply::empty(204).with_delay(std::chrono::minutes(10)));
        f.store(f.issued_session(300));
        const auto began = std::chrono::steady_clock::now();
        auto done = sign_out(f.app);
        // Sign-out must return within roughly its time-out, not wait for the reply.
        EXPECT_LT(std::chrono::steady_clock::now() - began, timeout + 60s);
        ASSERT_TRUE(done.has_value()) << done.error();
        if (f.server().requests_to(f.end_session_path()).empty() && timeout < 32s) continue;
        EXPECT_EQ(f.server().requests_to(f.end_session_path()).size(), 1U);
        // The unanswered request does not stop the local removal or the cleanup.
        EXPECT_FALSE(secret_stored(f));
        EXPECT_EQ(f.cleanups.load(), 1);
        break;
    }
    {
        SCOPED_TRACE("redirects");
        SessionFixture f;
        // A 307 to another path. Sign-out does not follow it (nothing reaches /elsewhere), and the
        // local removal still happens.
        f.server().route("POST", f.end_session_path(), Reply::redirect(307, f.server().url("/elsewhere")));
        f.server().route("POST", "/elsewhere", Reply::empty(204));
        f.store(f.issued_session(300));
        ASSERT_TRUE(sign_out(f.app).has_value());
        EXPECT_EQ(f.server().requests_to(f.end_session_path()).size(), 1U);
        EXPECT_TRUE(f.server().requests_to("/elsewhere").empty());
        EXPECT_FALSE(secret_stored(f));
    }
}

TEST(SignOut, FailuresAndWhichOneIsReported) {
    // The expected state after sign_out: whether the end-session request went out, which records
    // were left, how often the cleanup ran, and whether activeProfile was removed.
    struct Case {
        const char* name;
        std::function<void(SessionFixture&)> arrange;
        std::string error;  // contained in the error; empty: success
        bool end_session_sent;
        bool secret_left;
        bool metadata_left;
        bool subject_left;
        int cleanups;
        bool profile_reset;
    };
    // From these cases: a failing revert stops everything, and an unreadable session stops the
    // rest of the sign-out while the profile is still reset. A failed delete stops the deletes
    // after it (secret, then metadata, then authSubject) but not the cleanup hook or the profile
    // reset. A reset failure alone fails the call after the sign-out itself succeeded, and when
    // both fail the sign-out's error is the one returned.
    const std::vector<Case> cases = {
        {"everything succeeds", nullptr, "", true, false, false, false, 1, true},
        {"the revert step fails: the user stays signed in",
         [](SessionFixture& f) {
             f.app.sign_out_hooks.revert_tools = [](const handle::AppHandle&)
                 -> std::expected<std::vector<handle::RevertFailure>, std::string> {
                 return std::unexpected(std::string("database lock poisoned"));
             };
         },
         "database lock poisoned", false, true, true, true, 0, false},
        {"the stored session is unreadable",
         [](SessionFixture& f) {
             ASSERT_TRUE(f.db.db().with_connection([](infrastructure::sqlite::Connection& c) {
                 // Stores "{}" as the tokens secret.
                 return infrastructure::secure_store::put_secret(c, kTokensNamespace, kTokensAccount, "{}");
             }));
             // Replacing AuthState drops any cached tokens, so the unreadable secret has to be
             // read from the store.
             f.app.auth = std::make_shared<AuthState>();  // as read by a new process
         },
         std::string(kInvalidStoredTokens), false, true, true, true, 0, true},
        {"deleting the secret fails",
         [](SessionFixture& f) {
             refuse(f, "CREATE TRIGGER t BEFORE DELETE ON secure_secret "
                       "BEGIN SELECT RAISE(ABORT, 'secret kept'); END");
         },
         "secret kept", true, true, true, true, 1, true},
        {"clearing the metadata fails",
         [](SessionFixture& f) {
             refuse(f, "CREATE TRIGGER t BEFORE DELETE ON auth_token BEGIN SELECT RAISE(ABORT, 'metadata kept'); END");
         },
         "metadata kept", true, false, true, true, 1, true},
        {"deleting authSubject fails",
         [](SessionFixture& f) {
             refuse(f, "CREATE TRIGGER t BEFORE DELETE ON app_setting WHEN old.key = 'authSubject' "
                       "BEGIN SELECT RAISE(ABORT, 'subject kept'); END");
         },
         "subject kept", true, false, false, true, 1, true},
        {"only the profile reset fails",
         [](SessionFixture& f) {
             refuse(f, "CREATE TRIGGER t BEFORE DELETE ON app_setting WHEN old.key = 'activeProfile' "
                       "BEGIN SELECT RAISE(ABORT, 'profile kept'); END");
         },
         "profile kept", true, false, false, false, 1, false},
        {"a sign-out error wins over the reset's",
         [](SessionFixture& f) {
             // Both triggers go in one batch, so the metadata delete and the profile reset fail in
             // the same sign-out.
             refuse(f, "CREATE TRIGGER t1 BEFORE DELETE ON auth_token BEGIN SELECT RAISE(ABORT, 'metadata kept'); END;"
                       "CREATE TRIGGER t2 BEFORE DELETE ON app_setting WHEN old.key = 'activeProfile' "
                       "BEGIN SELECT RAISE(ABORT, 'profile kept'); END");
         },
         "metadata kept", true, false, true, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.store(f.issued_session(300));
        activate(f);
        const std::vector<handle::RevertFailure> reverted = {{"codex", "codex broke"}};
        // The revert hook reports one fixed failure; on success the result must carry exactly that
        // list.
        f.app.sign_out_hooks.revert_tools =
            [&](const handle::AppHandle&) -> std::expected<std::vector<handle::RevertFailure>, std::string> { return reverted; };
        if (c.arrange) c.arrange(f);

        auto result = sign_out(f.app);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->revert_failures, reverted);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        }
        EXPECT_EQ(f.server().requests_to(f.end_session_path()).size(), c.end_session_sent ? 1U : 0U);
        EXPECT_EQ(secret_stored(f), c.secret_left);
        EXPECT_EQ(f.db.token_metadata_expiry().has_value(), c.metadata_left);
        EXPECT_EQ(f.db.setting("authSubject").has_value(), c.subject_left);
        EXPECT_EQ(f.cleanups.load(), c.cleanups);
        // A reset profile means activeProfile was removed, while lastManagerUrl stays the manager
        // stub's URL.
        EXPECT_EQ(!f.db.setting("activeProfile").has_value(), c.profile_reset);
        if (c.profile_reset) {
            EXPECT_EQ(f.db.setting("lastManagerUrl"), f.manager().url());
        }
    }
}

TEST(EndSessionLocally, RemovesSessionAndMetadataAndTellsThePage) {
    SessionFixture f;
    f.store(f.issued_session(300));
    auto ended = end_session_locally(f.app);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_FALSE(secret_stored(f));
    EXPECT_FALSE(f.db.token_metadata_expiry().has_value());
    // authSubject is the value save_tokens stored from the ID token.
    EXPECT_EQ(f.db.setting("authSubject"), "user-1");  // left for the next sign-in
    EXPECT_TRUE(f.server().requests().empty());        // the provider is not asked
    // A 0 ms wait is enough, because the event is already recorded by the time end_session_locally
    // returns.
    auto event = f.recorder->next_event(0ms);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name, "auth-session-expired");
    EXPECT_EQ(event->payload, "認証セッションの有効期限が切れました。再度ログインしてください。");

    // Once the session has ended, the bearer-token request fails with the auth-required error and
    // adds no further event.
    auto after = get_valid_bearer_token(f.app);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), auth_required_error());
    EXPECT_TRUE(f.event_names().empty());

    // A failed deletion stops it before the metadata and the event.
    SessionFixture failing;
    failing.store(failing.issued_session(300));
    // Only the secret delete is refused, so the error must stop the call before the metadata is
    // cleared and before the event is sent.
    refuse(failing, "CREATE TRIGGER t BEFORE DELETE ON secure_secret BEGIN SELECT RAISE(ABORT, 'secret kept'); END");
    auto refused = end_session_locally(failing.app);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("secret kept"), std::string::npos);
    EXPECT_TRUE(failing.db.token_metadata_expiry().has_value());
    EXPECT_TRUE(failing.event_names().empty());
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
