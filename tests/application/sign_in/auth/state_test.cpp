/*
 * Tests the sign-in token state: the JSON form tokens take in the secure store, JWT payload
 * decoding, AuthState's load cache, saving under the subject rule, deleting, and tracking of the
 * pending browser sign-in by cancel flags. The helpers build unsigned JWTs and sample tokens. They
 * also read or write the stored secret directly, bypassing save_tokens, so tests can plant text
 * the cache has not seen or text that does not parse. Each storage test gets its database and
 * store from a DatabaseFixture. A new AuthState stands for another process, whose cache starts
 * empty.
 */
#include "application/sign_in/auth/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/sign_in/auth/fixture.hpp"
#include "infrastructure/secure_store.hpp"
#include "support/identity_provider.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using common::json::Json;
using test::signin::DatabaseFixture;

// Builds a three-part token: a header naming no algorithm, the claims as base64url JSON, and a
// fixed signature segment. Only the middle part matters to the code under test.
std::string unsigned_jwt(const Json& claims) {
    return test::base64url(R"({"alg":"none"})") + "." + test::base64url(claims.dump()) + ".c2ln";
}

// Fields follow StoredTokens' order: access, refresh and ID token, expiry in seconds, token
// endpoint, end-session endpoint (absent here), userinfo endpoint and client ID. Only the ID token
// varies, so two samples compare equal exactly when their ID tokens do.
StoredTokens sample(std::optional<std::string> id_token = std::nullopt) {
    return StoredTokens{"access-1", "refresh-1", std::move(id_token), 1'900'000'000,
                        "https://idp.example/token", std::nullopt, "https://idp.example/userinfo",
                        std::string(kClientId)};
}

// Writes the text straight into the secure store under the token namespace and account, skipping
// save_tokens, its subject check and every AuthState cache.
void put_raw_secret(DatabaseFixture& f, std::string_view text) {
    auto r = f.db().with_connection([&](infrastructure::sqlite::Connection& c) {
        return infrastructure::secure_store::put_secret(c, kTokensNamespace, kTokensAccount, text);
    });
    // A fatal assertion in a helper only returns from the helper and the calling test goes on, so
    // callers depend on the failure being recorded.
    ASSERT_TRUE(r.has_value()) << r.error();
}

// Reads the stored secret as text. Gives nullopt when the store holds none, and also after a
// failed read, which is first flagged as a test failure.
std::optional<std::string> raw_secret(DatabaseFixture& f) {
    return f.db().with_connection([&](infrastructure::sqlite::Connection& c) -> std::optional<std::string> {
        auto r = infrastructure::secure_store::get_secret(c, kTokensNamespace, kTokensAccount);
        EXPECT_TRUE(r.has_value());
        if (!r.has_value() || !*r) return std::nullopt;
        return (*r)->str();
    });
}

// ---- the stored form ----

TEST(StoredTokensForm, WrittenCompactInFieldOrderWithNulls) {
    // Absent optionals are written as null rather than left out, keys are camelCase in
    // StoredTokens' field order, and there is no whitespace. This is what lets raw_secret's text
    // be compared byte for byte later.
    EXPECT_EQ(stored_tokens_json(sample()),
              R"({"accessToken":"access-1","refreshToken":"refresh-1","idToken":null,"expiresAt":1900000000,)"
              R"("tokenEndpoint":"https://idp.example/token","endSessionEndpoint":null,)"
              R"("userinfoEndpoint":"https://idp.example/userinfo","clientId":"halvix-desktop"})");
    // Round trip with an ID token set, so both the null path and the string path of the optional
    // fields are read back.
    auto back = parse_stored_tokens(stored_tokens_json(sample("id")));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, sample("id"));
}

TEST(StoredTokensForm, ReadingRules) {
    // The four fields that must be present. The negative expiry shows that values below zero are
    // accepted.
    const std::string base =
        R"("accessToken":"a","expiresAt":-5,"tokenEndpoint":"https://t","clientId":"c")";
    struct Case {
        std::string text;
        std::optional<std::string> error;  // none: accepted
    };
    // Accepted: unknown fields of any shape, explicit nulls for optional fields, and an
    // eight-element array read by position in field order. Refused: a missing clientId (column 61
    // is the closing brace of the 61-character object), a repeated key even when the repeat also
    // has a wrong type, a null or fractional value, 2^63 (one past the largest signed 64-bit
    // integer), a seven-element array, a bare string, and truncated input.
    const std::vector<Case> cases = {
        {"{" + base + "}", std::nullopt},
        {"{" + base + R"(,"extra":{"x":[1]}})", std::nullopt},
        {"{" + base + R"(,"refreshToken":null,"idToken":null,"endSessionEndpoint":null})", std::nullopt},
        {R"(["a",null,null,-5,"https://t",null,null,"c"])", std::nullopt},
        {R"({"accessToken":"a","expiresAt":1,"tokenEndpoint":"https://t"})",
         "missing field `clientId` at line 1 column 61"},
        {"{\n" + base + ",\n\"clientId\":\"d\"\n}", "duplicate field `clientId`"},
        {"{" + base + R"(,"expiresAt":"1"})", "duplicate field `expiresAt`"},
        {R"({"accessToken":null,"expiresAt":1,"tokenEndpoint":"t","clientId":"c"})",
         "invalid type for field `accessToken`"},
        {R"({"accessToken":"a","expiresAt":1.5,"tokenEndpoint":"t","clientId":"c"})",
         "invalid type for field `expiresAt`"},
        {R"({"accessToken":"a","expiresAt":9223372036854775808,"tokenEndpoint":"t","clientId":"c"})",
         "invalid value for field `expiresAt`"},
        {R"(["a",null,null,1,"t",null,null])", "invalid length 7"},
        {R"("text")", "invalid type"},
        {"{", "at line"},
    };
    for (const auto& c : cases) {
        auto r = parse_stored_tokens(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.text;
        // Either a prefix match or a substring match is enough, since the truncated-input case
        // only names the position.
        EXPECT_TRUE(r.error().starts_with(*c.error) || r.error().find(*c.error) != std::string::npos)
            << c.text << " -> " << r.error();
        // Every refusal, type and value errors included, must say where in the text it happened.
        EXPECT_NE(r.error().find(" line "), std::string::npos) << r.error();
    }
    // Checks parsed values, not just acceptance: an explicit null refresh token becomes an empty
    // optional, and the negative expiry is kept as it is.
    auto null_refresh = parse_stored_tokens("{" + base + R"(,"refreshToken":null})");
    ASSERT_TRUE(null_refresh.has_value());
    EXPECT_FALSE(null_refresh->refresh_token.has_value());
    EXPECT_EQ(null_refresh->expires_at, -5);
}

TEST(DecodeJwtClaims, PayloadSegmentOnly) {
    const std::string object = test::base64url(R"({"sub":"u","n":1})");
    struct Case {
        std::string jwt;
        bool gives_object;
    };
    // Only the second dot-separated segment is decoded. The header and signature may be anything
    // or empty, and a missing third segment is fine. The payload must be unpadded base64url of a
    // JSON object; padding, an array, non-JSON text, invalid characters or the lack of any dot
    // give nullopt.
    const std::vector<Case> cases = {
        {"h." + object + ".s", true},
        {"h." + object, true},  // no signature segment
        {"." + object + ".", true},
        {"h." + object + "=.s", false},  // padded
        {"h." + test::base64url("[1,2]") + ".s", false},
        {"h." + test::base64url("not json") + ".s", false},
        {"h.!!!.s", false},
        {object, false},  // no "."
        {"", false},
    };
    for (const auto& c : cases) {
        auto claims = decode_jwt_claims(c.jwt);
        EXPECT_EQ(claims.has_value(), c.gives_object) << c.jwt;
        // Every accepted case carries the same payload, so checking sub confirms that the middle
        // segment was decoded and not the header.
        if (claims && c.gives_object) {
            EXPECT_EQ((*claims)["sub"], "u");
        }
    }
}

// ---- loading ----

TEST(AuthStateLoad, NothingStoredIsCachedAndNotReadAgain) {
    DatabaseFixture f;
    AuthState state;
    // The first load finds no secret, and that absence is what gets cached.
    auto first = state.load_tokens(f.db());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->has_value());
    // Written behind the cache's back: this process does not read the store again.
    put_raw_secret(f, stored_tokens_json(sample()));
    auto second = state.load_tokens(f.db());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    // Another process (a fresh state) does.
    AuthState other;
    auto fresh = other.load_tokens(f.db());
    ASSERT_TRUE(fresh.has_value() && fresh->has_value());
    // The planted text reads back as the sample, so stored_tokens_json and the loader agree.
    EXPECT_EQ(**fresh, sample());
}

TEST(AuthStateLoad, UnreadableSecretFailsEveryTimeUntilReplaced) {
    DatabaseFixture f;
    // clientId is missing, so the text cannot be parsed. The token endpoint here is the
    // one-character "t", which puts the closing brace at column 53: eight fewer than the 61 in
    // ReadingRules.
    put_raw_secret(f, R"({"accessToken":"a","expiresAt":1,"tokenEndpoint":"t"})");
    AuthState state;
    // Both loads give the same error, so a parse failure is not cached and each call reads the
    // store again. The error is a fixed prefix followed by the parser's own message.
    for (int i = 0; i < 2; ++i) {
        auto r = state.load_tokens(f.db());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "保存された認証情報が不正です: missing field `clientId` at line 1 column 53");
    }
    // Once good text is stored, the same AuthState picks it up, so nothing from the failed loads
    // stuck.
    put_raw_secret(f, stored_tokens_json(sample()));
    auto r = state.load_tokens(f.db());
    ASSERT_TRUE(r.has_value() && r->has_value());
}

TEST(AuthStateLoad, SecureStoreErrorPassesUnchangedAndLeavesCacheUnloaded) {
    DatabaseFixture f;
    put_raw_secret(f, stored_tokens_json(sample()));
    // The stored secret itself is valid; only reading it fails, with this text.
    f.store().fail_reads_with("keyring locked");
    AuthState state;
    auto r = state.load_tokens(f.db());
    ASSERT_FALSE(r.has_value());
    // The store's error text is passed through inside the returned error.
    EXPECT_NE(r.error().find("keyring locked"), std::string::npos) << r.error();
    // With reads working again, the same state now returns tokens. The failure therefore left the
    // cache unloaded rather than caching an absence.
    f.store().fail_reads_with(std::nullopt);
    auto again = state.load_tokens(f.db());
    ASSERT_TRUE(again.has_value() && again->has_value());
}

// ---- saving and the subject rule ----

TEST(SaveTokens, SubjectRule) {
    // subject_may_change is true for a sign-in and false for a refresh. saved says whether
    // save_tokens succeeds, and subject_after is the subject setting expected afterwards.
    struct Case {
        const char* name;
        std::optional<std::string> stored_subject;
        std::optional<std::string> id_token;
        bool subject_may_change;
        bool saved;
        std::optional<std::string> subject_after;
    };
    const std::string sub_b = unsigned_jwt({{"sub", "user-b"}});
    // A sign-in sets the subject to the ID token's sub when that is a non-blank string, and clears
    // it otherwise: no token, no sub, a blank or numeric sub, or an undecodable token. A refresh
    // keeps the stored subject when the ID token or its usable sub is missing, fills it when none
    // is stored, accepts a matching sub and refuses a different one. A usable sub is stored
    // untrimmed.
    const std::vector<Case> cases = {
        {"sign-in sets", std::nullopt, unsigned_jwt({{"sub", "user-a"}}), true, true, "user-a"},
        {"sign-in replaces another", "user-a", sub_b, true, true, "user-b"},
        {"refresh with the same", "user-b", sub_b, false, true, "user-b"},
        {"refresh with another is refused", "user-a", sub_b, false, false, "user-a"},
        {"refresh without stored subject sets", std::nullopt, sub_b, false, true, "user-b"},
        {"refresh without ID token keeps", "user-a", std::nullopt, false, true, "user-a"},
        {"refresh with blank sub keeps", "user-a", unsigned_jwt({{"sub", " \t"}}), false, true, "user-a"},
        {"sign-in without ID token clears", "user-a", std::nullopt, true, true, std::nullopt},
        {"sign-in without sub clears", "user-a", unsigned_jwt({{"iss", "x"}}), true, true, std::nullopt},
        {"sign-in with blank sub clears", "user-a", unsigned_jwt({{"sub", "  "}}), true, true, std::nullopt},
        {"sign-in with numeric sub clears", "user-a", unsigned_jwt({{"sub", 7}}), true, true, std::nullopt},
        {"sign-in with undecodable token clears", "user-a", "not-a-jwt", true, true, std::nullopt},
        {"spaces kept", std::nullopt, unsigned_jwt({{"sub", " user-c "}}), true, true, " user-c "},
    };
    // One database serves all cases. Each case first saves the sample as a sign-in and then forces
    // the subject setting, so no case depends on the one before it.
    DatabaseFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh AuthState per case, so its cache holds only this case's first save.
        AuthState state;
        const StoredTokens before = sample();
        ASSERT_TRUE(save_tokens(f.db(), state, before, true).has_value());
        if (c.stored_subject) {
            f.set(kAuthSubjectKey, *c.stored_subject);
        } else {
            ASSERT_TRUE(f.db().delete_setting(kAuthSubjectKey).has_value());
        }
        // The second save differs from the first in access token and expiry, which shows whether
        // it was written.
        StoredTokens next = sample(c.id_token);
        next.access_token = "access-2";
        next.expires_at = 1'950'000'000;
        auto r = save_tokens(f.db(), state, next, c.subject_may_change);
        EXPECT_EQ(r.has_value(), c.saved);
        EXPECT_EQ(f.setting(kAuthSubjectKey), c.subject_after);
        // A refused save must leave everything from the first save in place: the secret text, the
        // metadata expiry and the cached tokens.
        const StoredTokens& expected = c.saved ? next : before;
        if (!c.saved) {
            EXPECT_EQ(r.error(), kSubjectChanged);
        }
        EXPECT_EQ(raw_secret(f), stored_tokens_json(expected));
        // The metadata expiry is the saved expires_at written as a UTC timestamp. The first string
        // is the instant of 1'950'000'000 seconds, the second that of 1'900'000'000.
        EXPECT_EQ(f.token_metadata_expiry(), c.saved ? "2031-10-17T10:40:00+00:00" : "2030-03-17T17:46:40+00:00");
        // The cache follows the outcome: after a refused save it still holds the tokens from the
        // first save.
        auto cached = state.load_tokens(f.db());
        ASSERT_TRUE(cached.has_value() && cached->has_value());
        EXPECT_EQ(**cached, expected);
    }
}

TEST(DeleteTokens, NothingStoredSucceedsAndCacheSaysSignedOut) {
    DatabaseFixture f;
    AuthState state;
    // Deleting when nothing is stored succeeds and records "signed out" in the cache. That is why
    // this state never reads the secret written next.
    ASSERT_TRUE(delete_tokens(f.db(), state).has_value());
    put_raw_secret(f, stored_tokens_json(sample()));  // not looked at again
    auto r = state.load_tokens(f.db());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

TEST(DeleteTokens, RemovesTheSecretButNotMetadataOrSubject) {
    DatabaseFixture f;
    AuthState state;
    ASSERT_TRUE(save_tokens(f.db(), state, sample(unsigned_jwt({{"sub", "u"}})), true).has_value());
    ASSERT_TRUE(delete_tokens(f.db(), state).has_value());
    // Only the secret goes. The token metadata and the subject setting stay after a delete.
    EXPECT_FALSE(raw_secret(f).has_value());
    EXPECT_TRUE(f.token_metadata_expiry().has_value());
    EXPECT_EQ(f.setting(kAuthSubjectKey), "u");
    // A fresh state reads the store and also finds no tokens, so the secret is really gone and not
    // just hidden by the cache.
    AuthState fresh;
    auto r = fresh.load_tokens(f.db());
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
}

// ---- the pending browser sign-in ----

TEST(PendingSignIn, ReplaceCancelAndFinish) {
    AuthState state;
    EXPECT_FALSE(state.is_login_in_progress());
    state.cancel();  // nothing pending: nothing happens

    // make_cancel_flag gives a shared atomic flag that starts false. replace records it as the
    // pending sign-in.
    const CancelFlag first = make_cancel_flag();
    state.replace(first);
    EXPECT_TRUE(state.is_login_in_progress());
    EXPECT_FALSE(first->load());

    // A second start cancels the first before recording itself.
    const CancelFlag second = make_cancel_flag();
    state.replace(second);
    EXPECT_TRUE(first->load());
    EXPECT_FALSE(second->load());
    EXPECT_TRUE(state.is_login_in_progress());

    // The first task ending leaves the newer sign-in alone.
    EXPECT_FALSE(state.finish(first));
    EXPECT_TRUE(state.is_login_in_progress());
    EXPECT_FALSE(second->load());

    // Its own task ending takes it out.
    EXPECT_TRUE(state.finish(second));
    EXPECT_FALSE(state.is_login_in_progress());
    // After a matching finish, the finished sign-in's own flag reads as set.
    EXPECT_TRUE(second->load());

    // An explicit cancel takes whatever is pending.
    const CancelFlag third = make_cancel_flag();
    state.replace(third);
    state.cancel();
    EXPECT_TRUE(third->load());
    EXPECT_FALSE(state.is_login_in_progress());
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
