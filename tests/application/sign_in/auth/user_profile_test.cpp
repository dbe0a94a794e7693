/*
 * Tests building the signed-in user's profile: which claims count as usable, when the ID token's
 * claims are complete, how userinfo claims fill gaps, and how get_profile and fetch_userinfo
 * behave. get_profile reads the stored session and refreshes it first when it has expired. It
 * takes claims from the ID token, and only when those are incomplete asks the userinfo endpoint
 * with the access token and merges the answer. SessionFixture supplies the app, database, test
 * identity provider and a server whose recorded requests show whether userinfo was asked.
 */
#include "application/sign_in/auth/user_profile.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/session_fixture.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;
using test::signin::SessionFixture;

TEST(UserProfile, ClaimsCompletenessAndMerge) {
    // A claim is usable only when it is a non-blank string. It is returned as stored, untrimmed,
    // and a claims value that is not an object gives nothing.
    const json claims = {{"sub", "u"}, {"name", "  Ann  "}, {"email", " "}, {"n", 5}, {"null", nullptr}};
    EXPECT_EQ(claim(claims, "sub"), "u");
    EXPECT_EQ(claim(claims, "name"), "  Ann  ");  // as it stands
    EXPECT_EQ(claim(claims, "email"), std::nullopt);
    EXPECT_EQ(claim(claims, "n"), std::nullopt);
    EXPECT_EQ(claim(claims, "null"), std::nullopt);
    EXPECT_EQ(claim(claims, "absent"), std::nullopt);
    EXPECT_EQ(claim(json::array(), "sub"), std::nullopt);

    // Complete means a usable sub plus a usable email or preferred_username. These are all
    // incomplete: a sub alone, a blank sub even with every other claim, no sub, a blank name with
    // a numeric email, and an empty object.
    const std::vector<std::pair<json, bool>> completeness = {
        {{{"sub", "u"}, {"email", "e"}}, false},
        {{{"sub", "u"}, {"preferred_username", "p"}}, false},
        {{{"sub", "u"}}, true},
        {{{"sub", " "}, {"name", "n"}, {"email", "e"}, {"preferred_username", "p"}}, true},
        {{{"name", "n"}}, true},
        {{{"sub", "u"}, {"name", "\t"}, {"email", 1}}, true},
        {json::object(), true},
    };
    for (const auto& [c, incomplete] : completeness) {
        EXPECT_EQ(profile_claims_are_incomplete(c), incomplete) << c.dump();
    }

    // Merging only fills profile claims whose target value is not usable, so the blank name and
    // the numeric preferred_username are replaced while the usable sub and email are kept. Keys
    // outside the profile claims are neither copied (extra) nor removed (other).
    json target = {{"sub", "u"}, {"name", " "}, {"email", "mine@x"}, {"preferred_username", 7}, {"other", 1}};
    merge_missing_claims(target, {{"sub", "theirs"},
                                  {"name", "Their Name"},
                                  {"email", "theirs@x"},
                                  {"preferred_username", "tp"},
                                  {"extra", "not copied"}});
    EXPECT_EQ(target, (json{{"sub", "u"},
                            {"name", "Their Name"},
                            {"email", "mine@x"},
                            {"preferred_username", "tp"},
                            {"other", 1}}));
    json untouched = {{"sub", "u"}};
    // Source values that are unusable themselves, here a blank name and a null email, are not
    // copied, so the target stays as it was.
    merge_missing_claims(untouched, {{"name", " "}, {"email", nullptr}});
    EXPECT_EQ(untouched, (json{{"sub", "u"}}));

    // Absent fields are written as null, and keys are camelCase with subject last.
    EXPECT_EQ(common::json::dump_compact(to_json(AuthProfile{"N", std::nullopt, "p", "s"})),
              R"({"name":"N","email":null,"preferredUsername":"p","subject":"s"})");
}

TEST(UserProfile, FromTheIdTokenAndUserinfo) {
    // arrange runs after the session is made and before it is stored, so it can change endpoints
    // and settings. userinfo_asked says whether exactly one userinfo request is expected.
    struct Case {
        const char* name;
        std::optional<json> id_claims;  // none: the session has no ID token
        std::function<void(SessionFixture&, StoredTokens&)> arrange;
        bool userinfo_asked;
        AuthProfile expected;
    };
    // Routes GET on the path of the session's own userinfo endpoint to the given reply. It
    // dereferences that endpoint, so inside arrange it must run before the endpoint is reset, as
    // the discovery case does.
    const auto userinfo = [](Reply reply) {
        return [reply](SessionFixture& f, StoredTokens& t) {
            f.server().route("GET", test::signin::path_of(*t.userinfo_endpoint), reply);
        };
    };
    const json info = {{"sub", "user-1"}, {"name", "Info Name"}, {"email", "info@x"}, {"preferred_username", "info"}};
    // With a sub-only ID token the claims are incomplete, so userinfo is asked and all four fields
    // come from its answer. With a blank sub, the userinfo sub fills it while the ID token's
    // usable email is kept. A failing or non-object userinfo answer is ignored rather than turned
    // into an error. With no endpoint on the session, the stored issuer's discovery supplies one.
    // With no issuer, or an issuer without discovery, nothing is asked.
    const std::vector<Case> cases = {
        {"sub and email: complete, no request", json{{"sub", "user-1"}, {"email", "id@x"}}, nullptr, false,
         {std::nullopt, "id@x", std::nullopt, "user-1"}},
        {"sub only: userinfo fills the gaps", json{{"sub", "user-1"}}, userinfo(Reply::json(200, info)), true,
         {"Info Name", "info@x", "info", "user-1"}},
        {"blank sub: incomplete, the ID token's email kept", json{{"sub", " "}, {"email", "id@x"}},
         userinfo(Reply::json(200, info)), true, {"Info Name", "id@x", "info", "user-1"}},
        {"blank name and nothing else: the userinfo name is used", json{{"sub", "user-1"}, {"name", " "}},
         userinfo(Reply::json(200, {{"name", "Info Name"}})), true, {"Info Name", std::nullopt, std::nullopt, "user-1"}},
        {"complete with a blank name: no request, spaces of a usable value kept",
         json{{"sub", "user-1"}, {"name", " "}, {"preferred_username", " me "}}, userinfo(Reply::json(200, info)),
         false, {std::nullopt, std::nullopt, " me ", "user-1"}},
        {"no ID token and userinfo failing: all null", std::nullopt, userinfo(Reply::empty(500)), true,
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"userinfo not an object: ignored", json{{"sub", "user-1"}}, userinfo(Reply::json(200, json::array())),
         true, {std::nullopt, std::nullopt, std::nullopt, "user-1"}},
        {"no endpoint in the session: the issuer's discovery names it", json{{"sub", "user-1"}},
         [&](SessionFixture& f, StoredTokens& t) {
             userinfo(Reply::json(200, info))(f, t);
             t.userinfo_endpoint.reset();
             f.db.set("oidcIssuer", f.idp().issuer());
         },
         true, {"Info Name", "info@x", "info", "user-1"}},
        {"no endpoint anywhere", json{{"sub", "user-1"}},
         [](SessionFixture&, StoredTokens& t) { t.userinfo_endpoint.reset(); }, false,
         {std::nullopt, std::nullopt, std::nullopt, "user-1"}},
        {"issuer without discovery", json{{"sub", "user-1"}},
         [](SessionFixture& f, StoredTokens& t) {
             t.userinfo_endpoint.reset();
             f.db.set("oidcIssuer", f.server().url("/realms/unknown"));
         },
         false, {std::nullopt, std::nullopt, std::nullopt, "user-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionFixture f;
        // A positive lifetime, unlike the -5 used later, so no refresh happens and the stored
        // access token is the one sent.
        auto session = f.issued_session(300);
        // The fixture's own ID token is dropped, so each case decides whether there is one and
        // what it holds.
        session.id_token.reset();
        if (c.id_claims) session.id_token = test::signin::unsigned_jwt(*c.id_claims);
        if (c.arrange) c.arrange(f, session);
        f.store(session);
        // Requests are counted at the identity provider's userinfo path, which both the route
        // helper and the discovery case use.
        const auto userinfo_path = test::signin::path_of(f.idp().userinfo_endpoint());

        auto profile = get_profile(f.app);
        ASSERT_TRUE(profile.has_value()) << profile.error();
        EXPECT_EQ(*profile, c.expected) << common::json::dump_compact(to_json(*profile));
        const auto asked = f.server().requests_to(userinfo_path);
        ASSERT_EQ(asked.size(), c.userinfo_asked ? 1U : 0U);
        if (c.userinfo_asked) {
            // The bearer token is the stored session's access token.
            EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + session.access_token);
        }
    }
}

TEST(UserProfile, NoSessionAndRefreshFirst) {
    SessionFixture f;
    // With no stored session the result is the kAuthRequired error, not an empty profile.
    auto none = get_profile(f.app);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), kAuthRequired);

    // An expired session is renewed before the profile is read.
    auto session = f.issued_session(-5);
    f.store(session);
    auto profile = get_profile(f.app);
    ASSERT_TRUE(profile.has_value()) << profile.error();
    EXPECT_EQ(profile->subject, "user-1");
    // A single token request shows the session was refreshed exactly once.
    EXPECT_EQ(f.token_requests(), 1U);
    const auto asked = f.server().requests_to(test::signin::path_of(f.idp().userinfo_endpoint()));
    ASSERT_EQ(asked.size(), 1U);
    // userinfo is called with the renewed access token, not the expired one.
    EXPECT_NE(asked[0].header("Authorization"), "Bearer " + session.access_token);
}

TEST(UserProfile, UserinfoFailures) {
    SessionFixture f;
    const std::string path = "/userinfo";
    struct Case {
        const char* name;
        std::string endpoint;
        std::optional<Reply> reply;
        std::string error;
        bool prefix = false;
    };
    // An endpoint that is not https, or not a URL, is refused by its own message. A non-2xx status
    // is named in the message. A body that is not JSON or not an object, and a reply that does not
    // arrive in time, each get their own message. The parse and timeout messages carry extra
    // detail, so only their prefixes are compared.
    const std::vector<Case> cases = {
        {"not https", "http://127.0.0.1/userinfo", std::nullopt, "userinfo_endpointはHTTPSである必要があります"},
        {"not a URL", "::", std::nullopt, "userinfo_endpointが不正です"},
        {"status", f.server().url(path), Reply::json(401, {}), "アカウント情報の取得に失敗しました（401）"},
        {"not JSON", f.server().url(path), Reply::text(200, "<html>"), "アカウント情報の応答が不正です: ", true},
        {"not an object", f.server().url(path), Reply::json(200, "text"), "アカウント情報の応答が不正です"},
        {"no answer in time", f.server().url(path), Reply::json(200, {}).with_delay(30s),
         "アカウント情報の取得に失敗しました: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same path, and each case's reply replaces the previous one. The
        // first two cases set none because they fail on the endpoint itself.
        if (c.reply) f.server().route("GET", path, *c.reply);
        // Only the silent server needs a short limit; the others must not hit it on a busy machine.
        const auto limit = c.reply && c.reply->delay > 0ms ? 300ms : 10s;
        // The arguments are the endpoint, the access token and the time limit.
        auto got = fetch_userinfo(c.endpoint, "the-token", limit);
        ASSERT_FALSE(got.has_value());
        if (c.prefix) {
            EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        } else {
            EXPECT_EQ(got.error(), c.error);
        }
        // No error text may contain the access token.
        EXPECT_EQ(got.error().find("the-token"), std::string::npos);
    }
    f.server().route("GET", path, Reply::json(200, {{"sub", "x"}}));
    auto good = fetch_userinfo(f.server().url(path), "the-token", 5s);
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(*good, (json{{"sub", "x"}}));
    // The token is sent as a bearer Authorization header.
    EXPECT_EQ(f.server().requests_to(path).back().header("Authorization"), "Bearer the-token");
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
