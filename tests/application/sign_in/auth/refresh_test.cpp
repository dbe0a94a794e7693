/*
 * Tests the token refresh logic end to end against a fake clock, a database and a test token
 * server, all supplied by SessionFixture. The cases cover the JWT claim readers, the 30-second
 * refresh threshold of the access, bearer and background getters, and which failures delete the
 * stored session or keep it. They also cover a rotated refresh token outliving a failed save,
 * concurrent callers sharing one request, the non-blocking cached bearer read, and logout waiting
 * for a refresh in flight. Each case stores a session, calls a getter, then checks the request
 * count, the stored session and the emitted events.
 */
#include "application/sign_in/auth/refresh.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

#include "application/sign_in/auth/session_fixture.hpp"
#include "application/sign_in/auth/sign_out.hpp"
#include "infrastructure/secure_store.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::signin::SessionFixture;
using test::signin::unsigned_jwt;

// Event names expected after a refused refresh deletes the session, compared with f.event_names();
// a single entry means the page was told once.
const std::vector<std::string> kExpired = {"auth-session-expired"};

// The cases pin the readers' rules. exp must be an integer that fits in int64, so a fractional,
// text or beyond-int64 exp gives nullopt. Lifetime is exp minus iat, only when iat is present and
// lower. INT64_MAX minus -10 overflows, so that case gives nullopt.
TEST(JwtReaders, ExpirationLifetimeAndBackgroundMargin) {
    struct Case {
        const char* name;
        std::string jwt;
        std::optional<std::int64_t> expiration;
        std::optional<std::int64_t> lifetime;
    };
    const std::vector<Case> cases = {
        {"exp and iat", unsigned_jwt({{"exp", 1600}, {"iat", 1000}}), 1600, 600},
        {"negative exp", unsigned_jwt({{"exp", -5}}), -5, std::nullopt},
        {"fractional exp", unsigned_jwt({{"exp", 1600.5}, {"iat", 1000}}), std::nullopt, std::nullopt},
        {"exp as text", unsigned_jwt({{"exp", "1600"}, {"iat", 1000}}), std::nullopt, std::nullopt},
        {"exp beyond 64 signed bits", unsigned_jwt({{"exp", std::numeric_limits<std::uint64_t>::max()}}),
         std::nullopt, std::nullopt},
        {"no iat", unsigned_jwt({{"exp", 1600}}), 1600, std::nullopt},
        {"iat after exp", unsigned_jwt({{"exp", 1000}, {"iat", 1600}}), 1000, std::nullopt},
        {"iat equal to exp", unsigned_jwt({{"exp", 1000}, {"iat", 1000}}), 1000, std::nullopt},
        {"difference overflows",
         unsigned_jwt({{"exp", std::numeric_limits<std::int64_t>::max()}, {"iat", -10}}),
         std::numeric_limits<std::int64_t>::max(), std::nullopt},
        {"not a JWT", "opaque-token", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jwt_expiration(c.jwt), c.expiration);
        EXPECT_EQ(jwt_lifetime(c.jwt), c.lifetime);
    }

    struct Margin {
        const char* name;
        std::string access;
        std::optional<std::string> id;
        std::int64_t margin;
    };
    // The margin is half the lifetime rounded towards zero and capped at 300. For example, 600 s
    // gives 300, 120 s gives 60 and 1 s gives 0. The access token's lifetime comes first, then the
    // ID token's, and 300 is used when neither has one.
    const std::vector<Margin> margins = {
        {"600 s: capped", unsigned_jwt({{"iat", 0}, {"exp", 600}}), std::nullopt, 300},
        {"120 s: half", unsigned_jwt({{"iat", 0}, {"exp", 120}}), std::nullopt, 60},
        {"1 s: rounded towards zero", unsigned_jwt({{"iat", 0}, {"exp", 1}}), std::nullopt, 0},
        {"no iat: the ID token's", unsigned_jwt({{"exp", 600}}), unsigned_jwt({{"iat", 0}, {"exp", 100}}), 50},
        {"opaque access token, ID token", "opaque", unsigned_jwt({{"iat", 0}, {"exp", 90}}), 45},
        {"neither has a lifetime", "opaque", unsigned_jwt({{"exp", 90}}), 300},
        {"no ID token", "opaque", std::nullopt, 300},
    };
    for (const auto& m : margins) {
        SCOPED_TRACE(m.name);
        // Only the two token fields matter to background_margin here; the rest stay default.
        StoredTokens t;
        t.access_token = m.access;
        t.id_token = m.id;
        EXPECT_EQ(background_margin(t), m.margin);
    }
}

// The access and bearer getters refresh when 30 s or less remain, so 31 s left means no request.
// The access getter reads only the stored expiresAt. The bearer getter uses the access token's own
// exp when it is a readable JWT, even if expiresAt disagrees. For example, 0 s stored with exp at
// 31 s means no refresh. The background getter refreshes when the time left is at most its margin.
TEST(TokenRefresh, GettersRefreshWithinThirtySecondsAndNotEarlier) {
    enum class Getter { Access, Bearer, Background };
    struct Case {
        const char* name;
        Getter getter;
        std::int64_t expires_in;                      // stored "expiresAt" - now
        std::optional<std::int64_t> jwt_expires_in;   // the access token's own "exp" - now
        bool refreshes;
    };
    const std::vector<Case> cases = {
        {"access: 31 s left", Getter::Access, 31, std::nullopt, false},
        {"access: 30 s left", Getter::Access, 30, std::nullopt, true},
        {"access: expired", Getter::Access, -100, std::nullopt, true},
        {"access: judged by expiresAt only", Getter::Access, 3600, 10, false},
        {"bearer: opaque token, 31 s left", Getter::Bearer, 31, std::nullopt, false},
        {"bearer: opaque token, 30 s left", Getter::Bearer, 30, std::nullopt, true},
        {"bearer: the token's exp wins", Getter::Bearer, 3600, 10, true},
        {"bearer: the token's exp, 31 s left", Getter::Bearer, 0, 31, false},
        {"background: 301 s left, margin 300", Getter::Background, 301, std::nullopt, false},
        {"background: 300 s left, margin 300", Getter::Background, 300, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // The session's stored expiry is the fixture's fixed now plus expires_in, so the
        // thresholds are exact.
        auto session = f.issued_session(c.expires_in);
        // An unsigned JWT with its own exp replaces the access token, giving the bearer getter a
        // second expiry to judge by.
        if (c.jwt_expires_in) session.access_token = unsigned_jwt({{"exp", f.now() + *c.jwt_expires_in}});
        // Without an ID token the background margin is the full 300 s.
        if (c.getter == Getter::Background) session.id_token.reset();
        f.store(session);

        std::string token;
        if (c.getter == Getter::Background) {
            // The background call returns only whether it renewed, so the token is read back from
            // the auth cache.
            auto renewed = refresh_session_if_needed(f.app);
            ASSERT_TRUE(renewed.has_value()) << renewed.error();
            EXPECT_EQ(*renewed, c.refreshes);
            auto cached = f.app.auth->load_tokens(f.db.db());
            token = (*cached)->access_token;
        } else {
            auto got = c.getter == Getter::Access ? get_valid_access_token(f.app) : get_valid_bearer_token(f.app);
            ASSERT_TRUE(got.has_value()) << got.error();
            token = *got;
        }
        // ASSERT rather than EXPECT, so that at(0) below always has a request to read.
        ASSERT_EQ(f.token_requests(), c.refreshes ? 1U : 0U);
        if (!c.refreshes) {
            EXPECT_EQ(token, session.access_token);
            continue;
        }
        // The refresh-token grant, its form in order, and the renewed session stored.
        const auto request = f.server().requests_to(f.token_path()).at(0);
        // The form is compared as an ordered list of pairs, so field order matters as well as the
        // values.
        EXPECT_EQ(request.form(), (std::vector<std::pair<std::string, std::string>>{
                                      {"grant_type", "refresh_token"},
                                      {"client_id", "halvix-desktop"},
                                      {"refresh_token", *session.refresh_token},
                                      {"scope", "openid"}}));
        EXPECT_NE(token, session.access_token);
        const auto stored = f.stored_session();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->access_token, token);
        EXPECT_NE(stored->refresh_token, session.refresh_token);
        // The new expiry is counted from the fixed clock, 300 s after now in the fixture's default
        // reply.
        EXPECT_EQ(stored->expires_at, f.now() + 300);
        // The endpoints are not in the token reply, so they must be carried over from the previous
        // session.
        EXPECT_EQ(stored->token_endpoint, session.token_endpoint);
        EXPECT_EQ(stored->end_session_endpoint, session.end_session_endpoint);
        EXPECT_EQ(stored->userinfo_endpoint, session.userinfo_endpoint);
        // The metadata row gets the same expiry, written as RFC 3339 text.
        EXPECT_EQ(f.db.token_metadata_expiry(), common::time::format_rfc3339_unix_seconds(f.now() + 300));
        EXPECT_EQ(f.db.setting("authSubject"), "user-1");

        // Renewed: the next call answers from the cache without a request.
        auto again = get_valid_bearer_token(f.app);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(*again, token);
        EXPECT_EQ(f.token_requests(), 1U);
        // A successful refresh emits no event.
        EXPECT_TRUE(f.event_names().empty());
    }
}

// A refusal (400, 401, 403 or an unknown refresh token) deletes the session and ends in
// kAuthRequired. Other statuses, bad replies and network failures keep the session and describe
// the cause. A missing refresh token gives kAuthRequired without a request and without deleting
// anything.
TEST(TokenRefresh, RefreshFailuresAndWhatBecomesOfTheSession) {
    struct Case {
        const char* name;
        std::function<void(SessionFixture&, StoredTokens&)> arrange;
        std::string error;
        bool prefix = false;       // `error` is the start of the text
        bool deleted = false;      // the session was removed (and the page told)
        std::size_t requests = 1;  // token requests made
    };
    // Builds an arrange step that routes the token endpoint to one fixed reply.
    const auto answer = [](Reply reply) {
        return [reply](SessionFixture& f, StoredTokens&) { f.server().route("POST", f.token_path(), reply); };
    };
    const std::vector<Case> cases = {
        {"400 refuses", answer(Reply::json(400, {{"error", "invalid_grant"}})), std::string(kAuthRequired), false,
         true},
        {"401 refuses", answer(Reply::json(401, {})), std::string(kAuthRequired), false, true},
        {"403 refuses", answer(Reply::empty(403)), std::string(kAuthRequired), false, true},
        {"the provider's own refusal of an unknown refresh token",
         [](SessionFixture&, StoredTokens& t) { t.refresh_token = "never-issued"; }, std::string(kAuthRequired),
         false, true},
        {"402 keeps the session", answer(Reply::empty(402)), "トークンリフレッシュに失敗しました（402）"},
        {"500 keeps the session", answer(Reply::text(500, "oops")), "トークンリフレッシュに失敗しました（500）"},
        {"unreadable reply", answer(Reply::text(200, "not json")), "トークン応答が不正です: ", true},
        {"reply without access_token", answer(Reply::json(200, {{"expires_in", 300}, {"token_type", "Bearer"}})),
         "トークン応答が不正です: ", true},
        {"connection refused",
         [](SessionFixture&, StoredTokens& t) {
             // The server lives only inside the block, so its URL points at a closed port. That is
             // why the fixture's server counts zero requests in this case.
             std::string closed;
             {
                 test::TestServer gone;
                 closed = gone.url("/token");
             }
             t.token_endpoint = closed;
         },
         "トークンリフレッシュに失敗しました: ", true, false, 0},
        {"no answer within the time-out",
         [](SessionFixture& f, StoredTokens&) {
             f.app.sign_in_limits.request_timeout = 2s;  // room for the TLS handshake on a busy machine
             // The delay is far beyond the 2 s time-out, so the call must give up. The 5 s bound
             // below proves that it does.
             f.server().route("POST", f.token_path(), Reply::json(200, {}).with_delay(30s));
         },
         "トークンリフレッシュに失敗しました: ", true},
        {"no refresh token", [](SessionFixture&, StoredTokens& t) { t.refresh_token.reset(); },
         std::string(kAuthRequired), false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // Expired 10 s ago, so every getter must try a refresh.
        auto session = f.issued_session(-10);
        // Arrange runs before store, so whatever it changes is both stored and later compared as
        // the expected session.
        c.arrange(f, session);
        f.store(session);

        const auto began = std::chrono::steady_clock::now();
        auto got = get_valid_access_token(f.app);
        // Bounds the whole call, which matters mainly for the time-out case.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
        ASSERT_FALSE(got.has_value());
        if (c.prefix) {
            EXPECT_TRUE(got.error().text.starts_with(c.error)) << got.error();
            EXPECT_GT(got.error().text.size(), c.error.size()) << "the cause follows";
        } else {
            EXPECT_EQ(got.error().text, c.error);
        }
        // The error counts as auth-required exactly when its text is kAuthRequired.
        EXPECT_EQ(is_auth_required(got.error()), c.error == kAuthRequired);
        EXPECT_EQ(f.token_requests(), c.requests);
        // The refresh token must never appear in error text; the check is skipped when the case
        // removed it.
        if (session.refresh_token) {
            EXPECT_EQ(got.error().text.find(*session.refresh_token), std::string::npos);
        }

        const auto stored = f.stored_session();
        if (c.deleted) {
            EXPECT_FALSE(stored.has_value());
            EXPECT_EQ(f.event_names(), kExpired);
            // The metadata row is left to the callers.
            EXPECT_TRUE(f.db.token_metadata_expiry().has_value());
        } else {
            // Non-refusal failures leave the stored session exactly as arranged and emit nothing.
            EXPECT_EQ(stored, session);
            EXPECT_TRUE(f.event_names().empty());
        }

        // Every getter fails the same way afterwards; a refusal is told once.
        auto bearer = get_valid_bearer_token(f.app);
        ASSERT_FALSE(bearer.has_value());
        // Once deleted, the bearer getter fails with no new request. The background getter reports
        // false rather than an error, and no second event is emitted.
        if (c.deleted) {
            EXPECT_EQ(bearer.error(), auth_required_error());
            auto background = refresh_session_if_needed(f.app);
            ASSERT_TRUE(background.has_value());
            EXPECT_FALSE(*background);
            EXPECT_EQ(f.token_requests(), c.requests);
            EXPECT_TRUE(f.event_names().empty());
        }
    }
}

// The reply carries neither a refresh token nor an ID token. The old refresh token is kept. The
// old ID token is kept only while its exp is still ahead: 100 s ahead keeps it, 1 s ago drops it.
TEST(TokenRefresh, ReplyWithoutRefreshOrIdTokenKeepsWhatStillHolds) {
    struct Case {
        const char* name;
        std::int64_t previous_id_expires_in;
        bool id_token_kept;
    };
    const std::vector<Case> cases = {
        {"previous ID token still valid", 100, true},
        {"previous ID token expired", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto session = f.issued_session(-10);
        // Overrides only exp on an ID token issued by the fixture's provider.
        session.id_token = f.idp().id_token(std::nullopt, {{"exp", f.now() + c.previous_id_expires_in}});
        f.store(session);
        f.server().route("POST", f.token_path(),
                         Reply::json(200, {{"access_token", "renewed"}, {"token_type", "Bearer"}, {"expires_in", 60}}));

        auto renewed = refresh_session_if_needed(f.app);
        ASSERT_TRUE(renewed.has_value()) << renewed.error();
        EXPECT_TRUE(*renewed);
        const auto stored = f.stored_session();
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->access_token, "renewed");
        EXPECT_EQ(stored->refresh_token, session.refresh_token);
        EXPECT_EQ(stored->id_token, c.id_token_kept ? session.id_token : std::nullopt);
        EXPECT_EQ(stored->expires_at, f.now() + 60);
        EXPECT_EQ(f.db.setting("authSubject"), "user-1");
    }
}

// The renewed ID token names another subject, so the refresh fails with kSubjectChanged. Nothing
// is saved, authSubject stays unchanged, and no session-ended event is emitted.
TEST(TokenRefresh, RenewedIdTokenOfAnotherUserIsNotSaved) {
    SessionFixture f;
    const auto session = f.issued_session(-10);
    f.store(session);
    f.idp().set_subject("someone-else");

    auto got = get_valid_bearer_token(f.app);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, kSubjectChanged);
    EXPECT_EQ(f.stored_session(), session);
    EXPECT_EQ(f.db.setting("authSubject"), "user-1");
    EXPECT_TRUE(f.event_names().empty());
}

TEST(TokenRefresh, RotatedRefreshTokenSurvivesAFailedSave) {
    // The provider rotates refresh tokens and refuses a used one. When the renewed
    // session cannot be saved, the next refresh must still send the newest token.
    SessionFixture f;
    const auto session = f.issued_session(-10);
    f.store(session);
    const auto db_exec = [&](const char* sql) {
        auto done = f.db.db().with_connection([&](infrastructure::sqlite::Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(done.has_value()) << done.error();
    };
    // The trigger aborts any update of the secret table, so saving the renewed tokens fails with
    // the text "disk full".
    db_exec("CREATE TEMP TRIGGER full_disk BEFORE UPDATE ON secure_secret BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    // The request is made and the provider rotates the refresh token; only the save fails, and its
    // SQLite message reaches the error.
    auto first = get_valid_access_token(f.app);
    ASSERT_FALSE(first.has_value());
    EXPECT_NE(first.error().text.find("disk full"), std::string::npos) << first.error();
    EXPECT_EQ(f.token_requests(), 1U);
    EXPECT_EQ(f.stored_session(), session);  // the store still holds the used refresh token

    // The save is tried again at the next refresh, which then sends the rotated token.
    db_exec("DROP TRIGGER full_disk");
    // Two hours later the access token is due again, so a second request must go out.
    f.clock.advance(std::chrono::hours(2));
    auto second = get_valid_access_token(f.app);
    ASSERT_TRUE(second.has_value()) << second.error();
    // No refusal event means the provider accepted the refresh token sent, which was the rotated
    // one rather than the stored, used one.
    EXPECT_EQ(f.token_requests(), 2U);
    EXPECT_TRUE(f.event_names().empty());
    const auto stored = f.stored_session();
    ASSERT_TRUE(stored.has_value());
    EXPECT_NE(stored->refresh_token, session.refresh_token);
    EXPECT_EQ(stored->access_token, *second);

    // One more refresh with what is stored works too: the stored token is the live one.
    f.clock.advance(std::chrono::hours(2));
    // This third refresh uses only what is now stored, proving it holds the live token.
    auto third = refresh_session_if_needed(f.app);
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_TRUE(*third);
}

// Four threads, alternating between the access and bearer getters, start while one delayed reply
// is pending. Exactly one request must go out, every caller must get its outcome, and a refusal
// must emit one event in total.
TEST(TokenRefresh, ConcurrentCallersShareOneRequest) {
    struct Case {
        const char* name;
        Reply reply;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"renewed", Reply::json(200, {{"access_token", "renewed"}, {"token_type", "Bearer"}, {"expires_in", 300}}),
         false},
        {"refused", Reply::json(400, {{"error", "invalid_grant"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        f.store(f.issued_session(-10));
        // The 300 ms delay keeps the first request open while the other callers arrive.
        f.server().route("POST", f.token_path(), Reply(c.reply).with_delay(300ms));

        constexpr int kCallers = 4;
        std::vector<std::expected<std::string, common::Error>> results(kCallers);
        {
            // The jthreads join when the block ends, so all results are written before the checks.
            std::vector<std::jthread> callers;
            for (int i = 0; i < kCallers; ++i) {
                // i is captured by value and each thread writes only its own slot, so the threads
                // never write the same element.
                callers.emplace_back([&f, &results, i] {
                    if (i % 2 == 0) {
                        results[i] = get_valid_access_token(f.app);
                    } else {
                        results[i] = get_valid_bearer_token(f.app);
                    }
                });
            }
        }
        EXPECT_EQ(f.token_requests(), 1U);
        for (const auto& r : results) {
            if (c.refused) {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), auth_required_error());
            } else {
                ASSERT_TRUE(r.has_value()) << r.error();
                EXPECT_EQ(*r, "renewed");
            }
        }
        EXPECT_EQ(f.event_names(), c.refused ? kExpired : std::vector<std::string>{});
    }
}

// The cached read gives the token only when more than 30 s remain, judged like the bearer getter.
// It returns nullopt rather than refreshing.
TEST(TokenRefresh, CachedBearerTokenNeverRefreshesNorWaits) {
    struct Case {
        const char* name;
        std::int64_t expires_in;
        std::optional<std::int64_t> jwt_expires_in;
        bool given;
    };
    const std::vector<Case> cases = {
        {"31 s left", 31, std::nullopt, true},
        {"30 s left", 30, std::nullopt, false},
        {"expired", -5, std::nullopt, false},
        {"the token's own exp, 30 s left", 3600, 30, false},
        {"the token's own exp, 31 s left", 0, 31, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        auto session = f.issued_session(c.expires_in);
        if (c.jwt_expires_in) session.access_token = unsigned_jwt({{"exp", f.now() + *c.jwt_expires_in}});
        f.store(session);

        // A refresh in progress elsewhere does not hold it up.
        const auto refreshing = f.app.auth->lock_refresh();
        auto got = cached_bearer_token(f.db.db(), *f.app.auth, f.clock);
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, c.given ? std::optional(session.access_token) : std::nullopt);
        EXPECT_EQ(f.token_requests(), 0U);
    }

    // With no stored session the result is a success holding nullopt, not an error.
    SessionFixture signed_out;
    auto none = cached_bearer_token(signed_out.db.db(), *signed_out.app.auth, signed_out.clock);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

// With no session, the access getter fails with auth_required_error and the background getter
// reports false. An unreadable stored session instead fails with kInvalidStoredTokens. That error
// is not auth-required, and no event is emitted.
TEST(TokenRefresh, NoSessionAndUnreadableSession) {
    SessionFixture f;
    auto access = get_valid_access_token(f.app);
    ASSERT_FALSE(access.has_value());
    EXPECT_EQ(access.error(), auth_required_error());
    auto background = refresh_session_if_needed(f.app);
    ASSERT_TRUE(background.has_value());
    EXPECT_FALSE(*background);

    SessionFixture broken;
    ASSERT_TRUE(broken.db.db().with_connection([](infrastructure::sqlite::Connection& c) {
        // Stores "{}" under the tokens namespace and account, which lacks every token field.
        return infrastructure::secure_store::put_secret(c, kTokensNamespace, kTokensAccount, "{}");
    }));
    auto bearer = get_valid_bearer_token(broken.app);
    ASSERT_FALSE(bearer.has_value());
    EXPECT_TRUE(bearer.error().text.starts_with(kInvalidStoredTokens)) << bearer.error();
    EXPECT_FALSE(is_auth_required(bearer.error()));
    EXPECT_TRUE(broken.event_names().empty());
}

// notify_if_session_ended returns its input unchanged in every call. It emits the event only when
// no session is stored and the error is auth-required, and it does so on each such call.
TEST(TokenRefresh, NotifyIfSessionEndedOnlyForALostSession) {
    SessionFixture f;
    const auto session = f.issued_session(100);
    const std::expected<StoredTokens, common::Error> lost = std::unexpected(auth_required_error());
    const std::expected<StoredTokens, common::Error> other = std::unexpected(std::string("network"));

    // Still stored: no event, whatever the error.
    f.store(session);
    EXPECT_EQ(notify_if_session_ended(f.app, f.db.db(), *f.app.auth, lost), lost);
    EXPECT_EQ(notify_if_session_ended(f.app, f.db.db(), *f.app.auth, session), session);
    EXPECT_TRUE(f.event_names().empty());

    // Gone: only an AUTH_REQUIRED error is told, each time.
    ASSERT_TRUE(delete_tokens(f.db.db(), *f.app.auth));
    EXPECT_EQ(notify_if_session_ended(f.app, f.db.db(), *f.app.auth, other), other);
    EXPECT_TRUE(f.event_names().empty());
    EXPECT_EQ(notify_if_session_ended(f.app, f.db.db(), *f.app.auth, lost), lost);
    EXPECT_EQ(f.event_names(), kExpired);
}

// Both ways of ending the session start while a delayed refresh is in flight. They must let the
// renewed session be saved and then remove it. Logout must send the end-session endpoint the
// renewed refresh token.
TEST(TokenRefresh, EndingTheSessionWaitsForARefreshInFlight) {
    enum class End { Logout, Locally };
    for (const End end : {End::Logout, End::Locally}) {
        SCOPED_TRACE(end == End::Logout ? "logout" : "end_session_locally");
        SessionFixture f;
        f.store(f.issued_session(-10));
        f.server().route("POST", f.token_path(),
                         Reply::json(200, {{"access_token", "renewed"},
                                           {"refresh_token", "renewed-refresh"},
                                           {"token_type", "Bearer"},
                                           {"expires_in", 300}})
                             .with_delay(400ms));

        std::expected<std::string, common::Error> refreshed;
        std::jthread refresher([&] { refreshed = get_valid_access_token(f.app); });
        // Waits up to 60 s until the refresh request has reached the server, so the end call
        // overlaps it.
        ASSERT_TRUE(f.server().wait_for_requests(1, 60s));  // the refresh request is under way

        auto ended = end == End::Logout ? logout(f.app) : end_session_locally(f.app);
        ASSERT_TRUE(ended.has_value()) << ended.error();
        // The join comes before reading refreshed, since the thread writes it.
        refresher.join();
        ASSERT_TRUE(refreshed.has_value()) << refreshed.error();

        // The renewed session was saved first, then removed: nothing comes back.
        EXPECT_FALSE(f.stored_session().has_value());
        // Unlike a refused refresh, ending the session also removes the metadata row.
        EXPECT_FALSE(f.db.token_metadata_expiry().has_value());
        auto after = get_valid_access_token(f.app);
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error(), auth_required_error());
        if (end == End::Logout) {
            // The provider is told about the renewed refresh token.
            const auto sent = f.server().requests_to(f.end_session_path());
            ASSERT_EQ(sent.size(), 1U);
            EXPECT_EQ(sent[0].form_value("refresh_token"), "renewed-refresh");
        }
    }
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
