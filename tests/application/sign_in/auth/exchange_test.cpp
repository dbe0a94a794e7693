/*
 * Exercises the exchange of a sign-in callback for tokens against a test provider and manager
 * served by the fixture. The steps are reading the callback query, confirming the issuer with the
 * manager, discovery, the token request, key set and ID token checks, and storing the session.
 * Helpers build a pending sign-in, a callback URL and a good query, and install edited discovery
 * or token replies on the fixture server. One table covers each failure and its exact text,
 * another the replies that are still accepted. The remaining tests check what stays stored after a
 * late failure, and the small parsing helpers.
 */
#include "application/sign_in/auth/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "application/sign_in/auth/sign_in_fixture.hpp"
#include "application/sign_in/manager_config.hpp"
#include "application/sign_in/profile.hpp"

namespace halvix::application::sign_in::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::IdentityProvider;
using test::Reply;
using test::signin::form;
using test::signin::SignInFixture;

// Shared pending sign-in: its state and nonce match the good query below, and its verifier is 86
// characters long. pending_for swaps in the fixture's manager.
const PendingSignIn kPending{sign_in::manager_config::parse_manager_target("https://m.example").value(),
                             "http://127.0.0.1:4711/callback", "the-state", "the-nonce",
                             std::string(86, 'v')};

// Points the pending sign-in at the fixture's manager, so the issuer lookup during the exchange
// reaches the test server. Every other field stays as in kPending.
PendingSignIn pending_for(SignInFixture& f) {
    PendingSignIn p = kPending;
    p.manager = sign_in::manager_config::parse_manager_target(f.manager().url()).value();
    return p;
}

// Only the query varies; the host and path are those of a loopback callback.
platform::url::Url callback(std::string_view query) {
    return *platform::url::parse("http://127.0.0.1/callback?" + std::string(query));
}

// A code the provider issued for kPending's nonce, together with kPending's state and the
// provider's own issuer. Every check in the exchange should accept this callback.
std::string good_query(IdentityProvider& idp) {
    return "code=" + form(idp.issue_code(kPending.nonce)) + "&state=the-state&iss=" + form(idp.issuer());
}

std::string path_of(const std::string& url) { return platform::url::parse(url)->pathname(); }

// A token reply as the provider would give it, changed by `edit`.
void token_reply(test::TestServer& server, IdentityProvider& idp, std::function<void(json&)> edit,
                 std::uint16_t status = 200) {
    // The route replaces the token endpoint's answer. idp is captured by reference, so the
    // provider must outlive every request the route answers.
    server.route("POST", path_of(idp.token_endpoint()), [&idp, edit, status](const test::RecordedRequest&) {
        // The default body is a complete reply: a bearer token, a 300 s lifetime, a refresh token
        // and an ID token bound to kPending's nonce.
        json body = {{"access_token", idp.access_token()}, {"token_type", "Bearer"}, {"expires_in", 300},
                     {"refresh_token", "r"},              {"id_token", idp.id_token(kPending.nonce)}};
        // edit runs on every request after the defaults are set, so a case can remove or overwrite
        // any field.
        edit(body);
        return Reply::json(status, body);
    });
}

// Same pattern for the discovery document: the provider's own document, edited, always answered
// with status 200.
void discovery_reply(test::TestServer& server, IdentityProvider& idp, std::function<void(json&)> edit) {
    server.route("GET", path_of(idp.discovery_url()), [&idp, edit](const test::RecordedRequest&) {
        json body = idp.discovery();
        edit(body);
        return Reply::json(200, body);
    });
}

TEST(CodeExchange, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(SignInFixture&, IdentityProvider&)> arrange;
        std::function<std::string(IdentityProvider&)> query;  // null: a good callback
        std::string error;  // the whole text, or (when `prefix`) its start followed by the cause
        bool prefix = false;
    };
    // Each case breaks one step and leaves the others as in a good sign-in. The error parameter is
    // read even when the state does not match, and an error value that is not a plain code is
    // replaced by the fixed text alone. A code the provider does not know surfaces as the
    // provider's 400.
    const std::vector<Case> cases = {
        {"error first, even empty: the fixed text alone", nullptr,
         [](IdentityProvider&) { return std::string("error=&state=x"); }, "認証エラー"},
        {"an error that is not a plain code is not shown", nullptr,
         [](IdentityProvider&) { return "error=" + form("Visit https://evil.example now") + "&state=x"; }, "認証エラー"},
        {"error before state", nullptr, [](IdentityProvider&) { return std::string("error=denied"); },
         "認証エラー: denied"},
        {"no code", nullptr, [](IdentityProvider& idp) { return "state=the-state&iss=" + form(idp.issuer()); },
         "認可コードが見つかりません"},
        {"no iss", nullptr, [](IdentityProvider&) { return std::string("state=the-state&code=c"); },
         "認証サーバーの発行元（iss）が見つかりません"},
        {"manager answers 200 with no JSON",
         [](SignInFixture& f, IdentityProvider&) { f.manager().answer_issuer_lookup(Reply::text(200, "<html>")); },
         nullptr, "認証サーバーの発行元が組織の設定と一致しません"},
        {"manager answers 503",
         [](SignInFixture& f, IdentityProvider&) { f.manager().answer_issuer_lookup(Reply::empty(503)); }, nullptr,
         "管理サーバーで組織を確かめられませんでした（503）。もう一度サインインしてください"},
        {"discovery fails",
         [](SignInFixture& f, IdentityProvider& idp) {
             // A failed discovery quotes its status in the text, while an unreadable body gets a
             // prefix followed by the parser's cause.
             f.server().route("GET", path_of(idp.discovery_url()), Reply::empty(500));
         },
         nullptr, "OIDC Discovery に失敗しました（500）"},
        {"discovery not JSON",
         [](SignInFixture& f, IdentityProvider& idp) {
             f.server().route("GET", path_of(idp.discovery_url()), Reply::text(200, "nope"));
         },
         nullptr, "OIDC Discovery応答が不正です: ", true},
        {"discovery without issuer",
         [](SignInFixture& f, IdentityProvider& idp) { discovery_reply(f.server(), idp, [](json& d) { d.erase("issuer"); }); },
         nullptr, "OIDC Discoveryの発行元が一致しません"},
        {"discovery with another issuer",
         [](SignInFixture& f, IdentityProvider& idp) {
             // A single trailing slash is enough for a mismatch, because the document's issuer is
             // compared exactly.
             discovery_reply(f.server(), idp, [&idp](json& d) { d["issuer"] = idp.issuer() + "/"; });
         },
         nullptr, "OIDC Discoveryの発行元が一致しません"},
        {"token endpoint over http",
         [](SignInFixture& f, IdentityProvider& idp) {
             // Port 1 is never contacted; the http scheme alone refuses the endpoint.
             discovery_reply(f.server(), idp, [](json& d) { d["token_endpoint"] = "http://127.0.0.1:1/token"; });
         },
         nullptr, "token_endpointはHTTPSである必要があります"},
        {"userinfo endpoint not a URL",
         [](SignInFixture& f, IdentityProvider& idp) {
             // "::" does not parse as a URL, which gives the not-valid text rather than the HTTPS
             // one.
             discovery_reply(f.server(), idp, [](json& d) { d["userinfo_endpoint"] = "::"; });
         },
         nullptr, "userinfo_endpointが不正です"},
        {"no jwks_uri",
         [](SignInFixture& f, IdentityProvider& idp) {
             // A JSON null counts as missing.
             discovery_reply(f.server(), idp, [](json& d) { d["jwks_uri"] = nullptr; });
         },
         nullptr, "OIDC Discoveryにjwks_uriがありません"},
        {"code refused", nullptr,
         [](IdentityProvider& idp) { return "code=unknown&state=the-state&iss=" + form(idp.issuer()); },
         "トークン取得に失敗しました（400）"},
        {"token endpoint unreachable",
         [](SignInFixture& f, IdentityProvider& idp) {
             // Here the scheme passes but nothing listens on port 1, so the failure comes from the
             // connection, and its cause follows the prefix.
             discovery_reply(f.server(), idp, [](json& d) { d["token_endpoint"] = "https://127.0.0.1:1/token"; });
         },
         nullptr, "トークン取得に失敗しました: ", true},
        {"token endpoint too slow",
         [](SignInFixture& f, IdentityProvider& idp) {
             // The limits are reset at the start of every iteration, so this shortened timeout
             // applies to this case only.
             f.app.sign_in_limits.request_timeout = 2s;
             // The 10 s delay outlasts the 2 s request timeout.
             f.server().route("POST", path_of(idp.token_endpoint()), Reply::json(200, {}).with_delay(10s));
         },
         nullptr, "トークン取得に失敗しました: ", true},
        {"token reply without token_type",
         [](SignInFixture& f, IdentityProvider& idp) { token_reply(f.server(), idp, [](json& t) { t.erase("token_type"); }); },
         nullptr, "トークン応答が不正です: missing field `token_type`"},
        {"token reply with expires_in 0",
         [](SignInFixture& f, IdentityProvider& idp) { token_reply(f.server(), idp, [](json& t) { t["expires_in"] = 0; }); },
         nullptr, "トークン応答に必須項目がありません"},
        {"token reply with empty access token",
         [](SignInFixture& f, IdentityProvider& idp) { token_reply(f.server(), idp, [](json& t) { t["access_token"] = ""; }); },
         nullptr, "トークン応答に必須項目がありません"},
        {"token reply without ID token",
         [](SignInFixture& f, IdentityProvider& idp) { token_reply(f.server(), idp, [](json& t) { t.erase("id_token"); }); },
         nullptr, "トークン応答にIDトークンがありません"},
        {"key set fails",
         [](SignInFixture& f, IdentityProvider& idp) { f.server().route("GET", path_of(idp.jwks_uri()), Reply::empty(500)); },
         nullptr, "署名鍵の取得に失敗しました（500）"},
        {"key set unreadable",
         [](SignInFixture& f, IdentityProvider& idp) {
             // A number where the key array belongs makes the key set unreadable.
             f.server().route("GET", path_of(idp.jwks_uri()), Reply::json(200, {{"keys", 5}}));
         },
         nullptr, "署名鍵の応答が不正です: ", true},
        {"key set over http",
         [](SignInFixture& f, IdentityProvider& idp) {
             discovery_reply(f.server(), idp, [](json& d) { d["jwks_uri"] = "http://127.0.0.1:1/certs"; });
         },
         nullptr, "jwks_uriはHTTPSである必要があります"},
        {"ID token signed by another key",
         [](SignInFixture& f, IdentityProvider& idp) {
             // A different RSA key is published under the provider's kid. The key is found, but
             // the signature check fails.
             f.server().route("GET", path_of(idp.jwks_uri()),
                              Reply::json(200, {{"keys", {test::RsaKey::shared(2048, 1).jwk(idp.kid())}}}));
         },
         nullptr, "IDトークンの署名が一致しません"},
    };

    // One fixture serves all cases. Any state a failing case left behind would also break the
    // storage checks of the cases after it.
    SignInFixture f;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider per case, named from the counter, so no two cases share one.
        IdentityProvider idp(f.server(), "case" + std::to_string(++n));
        // The manager confirms this provider's issuer with slug acme before the arrange step,
        // which can then override that answer.
        f.manager().confirm_issuer(idp.issuer(), "acme");
        f.app.sign_in_limits = {};
        if (c.arrange) c.arrange(f, idp);
        const std::string query = c.query ? c.query(idp) : good_query(idp);
        auto r = exchange_callback(f.app, callback(query), pending_for(f));
        ASSERT_FALSE(r.has_value());
        if (c.prefix) {
            // Prefix cases also require a cause after the prefix, so a bare prefix fails the
            // check.
            EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        // After any failure there must be no session, no active profile and no issuer setting.
        EXPECT_FALSE(f.stored_session().has_value());
        EXPECT_FALSE(f.db.setting("activeProfile").has_value());
        EXPECT_FALSE(f.db.setting("oidcIssuer").has_value());
    }
}

TEST(CodeExchange, AcceptedVariants) {
    struct Case {
        const char* name;
        std::function<void(SignInFixture&, IdentityProvider&)> arrange;
        std::function<void(const StoredTokens&)> check;
    };
    // Replies that must still be accepted. Only the HTTPS rule for the token and key endpoints
    // applies, so an http end-session endpoint passes.
    const std::vector<Case> cases = {
        {"no refresh token",
         [](SignInFixture& f, IdentityProvider& idp) { token_reply(f.server(), idp, [](json& t) { t.erase("refresh_token"); }); },
         [](const StoredTokens& s) { EXPECT_FALSE(s.refresh_token.has_value()); }},
        {"end-session endpoint over http, no userinfo endpoint",
         [](SignInFixture& f, IdentityProvider& idp) {
             discovery_reply(f.server(), idp, [](json& d) {
                 d["end_session_endpoint"] = "http://idp.example/logout";
                 d.erase("userinfo_endpoint");
             });
         },
         [](const StoredTokens& s) {
             EXPECT_EQ(s.end_session_endpoint, "http://idp.example/logout");
             EXPECT_FALSE(s.userinfo_endpoint.has_value());
         }},
        {"manager answers 400 with a configured provider", [](SignInFixture& f, IdentityProvider&) {
             // Unlike the 503 among the failures, a 400 from the manager's lookup does not end the
             // sign-in.
             f.manager().answer_issuer_lookup(Reply::empty(400));
         },
         nullptr},
    };
    SignInFixture f;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IdentityProvider idp(f.server(), "ok" + std::to_string(++n));
        // The issuer is confirmed with no organization slug, so the stored organization profile
        // carries none.
        f.manager().confirm_issuer(idp.issuer(), std::nullopt);
        if (c.arrange) c.arrange(f, idp);
        auto r = exchange_callback(f.app, callback(good_query(idp)), pending_for(f));
        ASSERT_TRUE(r.has_value()) << r.error();
        auto session = f.stored_session();
        ASSERT_TRUE(session.has_value());
        if (c.check) c.check(*session);
        EXPECT_EQ(f.db.setting("oidcIssuer"), idp.issuer());
        auto state = sign_in::profile::get_profile_state(f.db.db());
        ASSERT_TRUE(state.has_value() && state->organization_profile.has_value());
        EXPECT_FALSE(state->organization_profile->organization_slug.has_value());
    }
}

TEST(CodeExchange, ListingDynamicSearchServersFailsAfterTheSessionIsStored) {
    SignInFixture f;
    // Renaming the column breaks the listing of servers with dynamic search, which runs after the
    // session is stored.
    ASSERT_TRUE(f.db.db()
                    .with_connection([](infrastructure::sqlite::Connection& c) {
                        return c.execute_batch("ALTER TABLE mcp_server RENAME COLUMN dynamic_search_enabled TO renamed");
                    })
                    .has_value());
    auto r = exchange_callback(f.app, callback(good_query(f.idp())), pending_for(f));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("dynamic_search_enabled"), std::string::npos) << r.error();
    // The session and active profile written before the failure remain, and no server was warmed.
    EXPECT_TRUE(f.stored_session().has_value());
    EXPECT_EQ(f.db.setting("activeProfile"), "organization");
    EXPECT_TRUE(f.recorder->warmed().empty());
}

TEST(CodeExchange, DiscoveryDropsTrailingSlashesOfTheIssuer) {
    SignInFixture f;
    // The two trailing slashes on the requested issuer are removed. The document is fetched once,
    // and its issuer equals the provider's without the slashes.
    auto d = discover(f.idp().issuer() + "//");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->issuer, f.idp().issuer());
    EXPECT_EQ(f.server().requests_to(f.discovery_path()).size(), 1U);
}

TEST(CodeExchange, SmallHelpers) {
    const auto url = callback("a=1&b&a=2&c=x+y%21&=e");
    // With duplicate keys, the first value is returned.
    EXPECT_EQ(query_value(url, "a"), "1");
    // A key without = has an empty value.
    EXPECT_EQ(query_value(url, "b"), "");
    // + decodes to a space, and percent escapes are decoded.
    EXPECT_EQ(query_value(url, "c"), "x y!");
    // An empty name matches a pair with nothing before its =.
    EXPECT_EQ(query_value(url, ""), "e");
    // Names are compared case-sensitively.
    EXPECT_FALSE(query_value(url, "A").has_value());

    // The scheme is matched regardless of case, and a port, path and query are all allowed.
    EXPECT_TRUE(validate_endpoint("HTTPS://x.example:8443/p?q", "L").has_value());
    // The label passed in starts each error text.
    EXPECT_EQ(validate_endpoint("http://x.example", "L").error(), "LはHTTPSである必要があります");
    EXPECT_EQ(validate_endpoint("not a url", "L").error(), "Lが不正です");

    EXPECT_EQ(expiry_after(100, 300), 400);
    // The sum saturates at the int64 maximum instead of overflowing.
    EXPECT_EQ(expiry_after(100, std::numeric_limits<std::int64_t>::max()), std::numeric_limits<std::int64_t>::max());

    // A null id_token is read as absent, and unknown fields such as x are ignored.
    auto t = parse_token_response(R"({"access_token":"a","expires_in":5,"token_type":"B","id_token":null,"x":1})");
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_FALSE(t->id_token.has_value());
    // expires_in must be an integer, so 5.0 is refused.
    EXPECT_FALSE(parse_token_response(R"({"access_token":"a","expires_in":5.0,"token_type":"B"})").has_value());
    // Duplicate keys are refused, and the error names the field.
    EXPECT_EQ(parse_discovery(R"({"token_endpoint":"t","token_endpoint":"u"})").error(),
              "duplicate field `token_endpoint`");
}

}  // namespace
}  // namespace halvix::application::sign_in::auth
