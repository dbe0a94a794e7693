/*
 * Tests the connector OAuth refresh code, first through its pure helpers and then through
 * refresh_due_tokens end to end. The helpers derive a client secret's store account, check
 * auth-server metadata, resolve a client row's secret, merge a token reply into stored credentials
 * and decide whether credentials are due. The fixture seeds oauth_client, mcp_secret, mcp_server
 * and mcp_connection rows in a fresh database and keeps credentials and client secrets in an
 * in-memory credential store. A local TestServer answers token requests and a FakeClock pins time.
 * Each end-to-end test sets routes, calls refresh, then inspects stored credentials, needs_reauth,
 * last_auth_error_at and the recorded requests.
 */
#include "application/sign_in/connector_oauth.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/mcp_credentials.hpp"
#include "support/fresh_database.hpp"
#include "support/test_server.hpp"

namespace halvix::application::sign_in::connector_oauth {
namespace {

using common::json::Json;
using infrastructure::sqlite::Connection;
using infrastructure::sqlite::DesktopDatabase;
using infrastructure::sqlite::OAuthClientRecord;
using test::RecordedRequest;
using test::Reply;
using test::TestServer;
using namespace std::chrono_literals;

// Start of the fake clock; every expires_at and due check in the tests is relative to it, e.g.
// credentials(kNow + 60) are due and kNow + 61 are not.
constexpr std::int64_t kNow = 1'767'323'045;  // 2026-01-02T03:04:05Z
constexpr const char* kServerUrl = "https://mcp.example.com/mcp";

// The OAuth client row of one MCP server.
struct ClientRow {
    // The defaults describe a public client: no secret, auth method "none", metadata pointing at
    // the test server's /token and no resource parameter in the refresh form.
    std::string client_id = "client-1";
    std::optional<std::string> secret = std::nullopt;         // stored under the derived reference
    std::string method = "none";
    std::optional<Json> metadata = std::nullopt;              // default: endpoints on the test server
    std::optional<std::string> resource = std::nullopt;
};

// Members are built in declaration order, so keys_ exists before scoped_keys_ uses it, and server_
// exists before trust_ is made from it; reordering them would break both.
class ConnectorOAuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears connection, server and secret rows so every test starts with no candidates for
        // renewal.
        run("DELETE FROM mcp_connection; DELETE FROM mcp_server; DELETE FROM mcp_secret;");
    }

    DesktopDatabase& db() { return fresh_.db(); }

    void run(const std::string& sql) {
        db().with_connection([&](Connection& c) {
            // Runs several statements at once; the ASSERT works here because the lambda returns
            // void.
            auto done = c.execute_batch(sql);
            ASSERT_TRUE(done) << done.error();
        });
    }

    template <typename... Args>
    std::int64_t insert(std::string_view sql, const Args&... args) {
        // EXPECT rather than ASSERT because ASSERT cannot return from a lambda that yields a
        // value; a failed insert is reported and still returns a rowid.
        return db().with_connection([&](Connection& c) -> std::int64_t {
            auto done = c.execute(sql, args...);
            EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error());
            return c.last_insert_rowid();
        });
    }

    // token_path lets two clients in one test reach different token routes on the same server.
    Json endpoints(std::string_view token_path = "/token") const {
        return Json{{"issuer", server_.base_url()},
                    {"authorization_endpoint", server_.url("/authorize")},
                    {"token_endpoint", server_.url(token_path)}};
    }

    // Puts the optional secret under the account derived from server_url in the client-secret
    // namespace and writes the returned reference into client_secret, the form client_from_record
    // later checks; metadata defaults to endpoints().
    void add_client(const std::string& server_url, const ClientRow& row) {
        std::optional<std::string> reference;
        if (row.secret) {
            db().with_connection([&](Connection& c) {
                auto put = infrastructure::secure_store::put_secret(c, kClientSecretNamespace,
                                                                   client_secret_account(server_url), *row.secret);
                ASSERT_TRUE(put) << put.error();
                reference = *put;
            });
        }
        insert("INSERT INTO oauth_client(server_url,client_id,client_secret,auth_server_metadata,protected_resource,"
               "token_endpoint_auth_method,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,'t0','t0')",
               server_url, row.client_id, reference, common::json::dump_compact(row.metadata.value_or(endpoints())),
               row.resource, row.method);
    }

    // An OAuth connection to `server_url` whose credentials are kept in the secure store.
    std::int64_t add_connection(const std::string& server_url, const Json& credentials, int needs_reauth = 0) {
        // The secret row is inserted with a placeholder first because its secure-store account is
        // derived from the row id; the reference returned by put_secret then replaces the
        // placeholder.
        const std::int64_t secret_id = insert(
            "INSERT INTO mcp_secret(credentials,needs_reauth,created_at,updated_at) VALUES('pending-secure',?1,'t0','t0')",
            needs_reauth);
        db().with_connection([&](Connection& c) {
            auto put = infrastructure::secure_store::put_secret(c, infrastructure::sqlite::kMcpSecretNamespace,
                                                               infrastructure::sqlite::mcp_secret_account(secret_id),
                                                               common::json::dump_compact(credentials));
            ASSERT_TRUE(put) << put.error();
            auto updated = c.execute("UPDATE mcp_secret SET credentials=?1 WHERE id=?2", *put, secret_id);
            ASSERT_TRUE(updated) << updated.error();
        });
        // A slug made from the secret id keeps server and connection names distinct when one test
        // adds several connections.
        const std::string slug = "s" + std::to_string(secret_id);
        const std::int64_t server_id =
            insert("INSERT INTO mcp_server(name,slug,created_at,updated_at) VALUES(?1,?1,'t0','t0')", slug);
        // Links the server row, the secret and the URL whose oauth_client row supplies the
        // endpoints, with auth type OAUTH.
        insert("INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,url,auth_type,created_at,"
               "updated_at) VALUES(?1,?2,?3,?3,'STREAMABLE_HTTP',?4,'OAUTH','t0','t0')",
               server_id, secret_id, slug, server_url);
        // The secret id is the key the tests pass to stored_credentials and needs_reauth.
        return secret_id;
    }

    Json stored_credentials(std::int64_t secret_id) {
        return db().with_connection([&](Connection& c) -> Json {
            auto secret = infrastructure::secure_store::get_secret(
                c, infrastructure::sqlite::kMcpSecretNamespace, infrastructure::sqlite::mcp_secret_account(secret_id));
            // A missing secret fails the test and yields null; text that does not parse also
            // yields null.
            EXPECT_TRUE(secret && *secret);
            if (!secret || !*secret) return nullptr;
            return common::json::parse((*secret)->view()).value_or(nullptr);
        });
    }

    std::int64_t needs_reauth(std::int64_t secret_id) {
        return db().with_connection([&](Connection& c) -> std::int64_t {
            auto v = c.query_optional_int64("SELECT needs_reauth FROM mcp_secret WHERE id=?1", secret_id);
            // Returns -1 when the query fails or gives no value, so those cases stay distinct from
            // 0 and 1.
            return v && *v ? **v : -1;
        });
    }

    // Uses the fake clock and the default request timeout. The tests show false when nothing was a
    // candidate, and true both after a renewal and after a refusal that marks the secret.
    std::expected<bool, std::string> refresh() { return refresh_due_tokens(db(), {.clock = &clock_}); }

    // Credentials as seeded: old access token, Bearer type, the given expiry and, unless nullopt,
    // the refresh token "refresh-old" that token requests must send.
    static Json credentials(Json expires_at, std::optional<std::string> refresh_token = "refresh-old") {
        Json c{{"access_token", "access-old"}, {"token_type", "Bearer"}, {"expires_at", std::move(expires_at)}};
        if (refresh_token) c["refresh_token"] = *refresh_token;
        return c;
    }

    infrastructure::credential_store::MemoryStore keys_;
    infrastructure::credential_store::ScopedDefaultStore scoped_keys_{keys_};
    test_support::FreshDatabase fresh_;
    TestServer server_;
    std::unique_ptr<platform::http::ScopedClientOptions> trust_ = server_.trust();
    // Tests advance this clock to make renewed credentials due again.
    common::time::FakeClock clock_{common::time::from_unix_seconds(kNow)};
};

TEST(ConnectorOAuth, ClientSecretAccount) {
    EXPECT_EQ(client_secret_account(kServerUrl), "oauth-client-epMNJ6P1xGQ9qIwXlERIQGgjfTKNmeri9M_hk5QW088");
    // The account is a fixed prefix plus 43 characters whatever the URL, as the one-character URL
    // shows.
    EXPECT_EQ(client_secret_account("x").size(), std::string("oauth-client-").size() + 43);
}

TEST(ConnectorOAuth, MetadataFromRecord) {
    struct Case {
        const char* name;
        Json metadata;
        std::expected<ValidatedMetadata, std::string> expected;
    };
    // Success holds the token endpoint verbatim, query included, plus the record's protected
    // resource.
    const auto ok = [](std::string token) {
        return std::expected<ValidatedMetadata, std::string>(ValidatedMetadata{std::move(token), "https://res"});
    };
    const auto refused = [](std::string_view text) {
        return std::expected<ValidatedMetadata, std::string>(std::unexpected(std::string(text)));
    };
    const Json https{{"authorization_endpoint", "https://as.example/authorize"},
                     {"token_endpoint", "https://as.example/token?x=1"}};
    auto with = [&](const char* key, Json value) {
        Json m = https;
        m[key] = std::move(value);
        return m;
    };
    auto without = [&](const char* key) {
        Json m = https;
        m.erase(key);
        return m;
    };
    const std::vector<Case> cases = {
        {"https", https, ok("https://as.example/token?x=1")},
        {"registration null", with("registration_endpoint", nullptr), ok("https://as.example/token?x=1")},
        {"registration https", with("registration_endpoint", "https://as.example/register"),
         ok("https://as.example/token?x=1")},
        {"http on localhost", with("token_endpoint", "http://localhost:8080/token"), ok("http://localhost:8080/token")},
        {"http on 127.0.0.1", with("token_endpoint", "http://127.0.0.1:8080/token"), ok("http://127.0.0.1:8080/token")},
        {"token endpoint http elsewhere", with("token_endpoint", "http://as.example/token"),
         refused("OAuthサーバーのtoken_endpointがHTTPSではありません")},
        {"token endpoint on ::1", with("token_endpoint", "http://[::1]/token"),
         refused("OAuthサーバーのtoken_endpointがHTTPSではありません")},
        {"other scheme on localhost", with("token_endpoint", "ftp://localhost/token"),
         refused("OAuthサーバーのtoken_endpointがHTTPSではありません")},
        {"token endpoint not a url", with("token_endpoint", "token"),
         refused("OAuthサーバーのtoken_endpointがHTTPSではありません")},
        {"authorization endpoint a number", with("authorization_endpoint", 5),
         refused("OAuthサーバーのauthorization_endpointがHTTPSではありません")},
        {"registration endpoint http", with("registration_endpoint", "http://as.example/register"),
         refused("OAuthサーバーのregistration_endpointがHTTPSではありません")},
        {"authorization endpoint missing", without("authorization_endpoint"), refused(kInvalidMetadata)},
        {"token endpoint missing", without("token_endpoint"), refused(kInvalidMetadata)},
        {"token endpoint null", with("token_endpoint", nullptr), refused(kInvalidMetadata)},
        {"metadata null (unreadable text)", nullptr, refused(kInvalidMetadata)},
        {"metadata an array", Json::array({https}), refused(kInvalidMetadata)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OAuthClientRecord record{"client", std::nullopt, c.metadata, "https://res", "none"};
        EXPECT_EQ(metadata_from_record(record), c.expected);
    }
}

TEST_F(ConnectorOAuthTest, ClientFromRecord) {
    db().with_connection([&](Connection& c) {
        // Only kServerUrl's account holds a secret, so a well-formed reference for another URL
        // resolves to no secret rather than an error.
        ASSERT_TRUE(infrastructure::secure_store::put_secret(c, kClientSecretNamespace, client_secret_account(kServerUrl),
                                                             "s3cret"));
    });
    // The only reference kServerUrl's record may hold: namespace prefix plus the account derived
    // from that same URL.
    const std::string derived = "secure:oauth-client:" + client_secret_account(kServerUrl);
    struct Case {
        const char* name;
        std::optional<std::string> reference;
        std::string server_url;
        std::expected<std::optional<std::string>, std::string> expected;  // the secret
    };
    // No reference gives no secret. A reference must match both the namespace and the account of
    // the given server URL, else kInvalidClientReference. Text that is not a reference at all
    // fails inside the secure store with its own error.
    const std::vector<Case> cases = {
        {"no secret", std::nullopt, kServerUrl, std::nullopt},
        {"stored secret", derived, kServerUrl, "s3cret"},
        {"secret not stored", "secure:oauth-client:" + client_secret_account("https://other.example"),
         "https://other.example", std::nullopt},
        {"another server's reference", derived, "https://other.example",
         std::unexpected(std::string(kInvalidClientReference))},
        {"another namespace", "secure:mcp:" + client_secret_account(kServerUrl), kServerUrl,
         std::unexpected(std::string(kInvalidClientReference))},
        {"not a reference", "s3cret", kServerUrl,
         std::unexpected(std::string(infrastructure::secure_store::kInvalidReference))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Metadata is empty here; the result carries the client id, the auth method and the
        // resolved secret.
        const OAuthClientRecord record{"client-1", c.reference, Json::object(), std::nullopt, "client_secret_post"};
        auto client = client_from_record(db(), c.server_url, record);
        if (!c.expected) {
            EXPECT_EQ(client.error(), c.expected.error());
            continue;
        }
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->client_id, "client-1");
        EXPECT_EQ(client->auth_method, "client_secret_post");
        // Compares the secret as plain text, or nullopt when none came back.
        EXPECT_EQ(client->client_secret ? std::optional(client->client_secret->str()) : std::nullopt, *c.expected);
    }
}

// The result has exactly access_token, token_type, refresh_token, scope and expires_at, so
// id_token is dropped. expires_in 3600 gives kNow + 3600 and -5 gives kNow - 5; a fractional,
// textual or overflowing one gives null. A missing or null refresh_token keeps "r1", the one sent;
// any other value, even 9, is copied. A non-object reply or one without a string access_token
// gives kNoAccessToken.
TEST(ConnectorOAuth, RefreshedCredentials) {
    struct Case {
        const char* name;
        Json reply;
        std::expected<Json, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"full reply",
         {{"access_token", "a2"}, {"token_type", "Bearer"}, {"refresh_token", "r2"}, {"scope", "read write"},
          {"expires_in", 3600}, {"id_token", "dropped"}},
         Json{{"access_token", "a2"}, {"token_type", "Bearer"}, {"refresh_token", "r2"}, {"scope", "read write"},
              {"expires_at", kNow + 3600}}},
        {"refresh token kept, members null",
         {{"access_token", "a2"}, {"expires_in", -5}},
         Json{{"access_token", "a2"}, {"token_type", nullptr}, {"refresh_token", "r1"}, {"scope", nullptr},
              {"expires_at", kNow - 5}}},
        {"null refresh token kept, other types copied",
         {{"access_token", "a2"}, {"refresh_token", nullptr}, {"token_type", 7}, {"scope", Json::array({"a"})}},
         Json{{"access_token", "a2"}, {"token_type", 7}, {"refresh_token", "r1"}, {"scope", Json::array({"a"})},
              {"expires_at", nullptr}}},
        {"expires_in not an integer",
         {{"access_token", "a2"}, {"refresh_token", 9}, {"expires_in", 3600.5}},
         Json{{"access_token", "a2"}, {"token_type", nullptr}, {"refresh_token", 9}, {"scope", nullptr},
              {"expires_at", nullptr}}},
        {"expires_in as text", {{"access_token", "a2"}, {"expires_in", "3600"}},
         Json{{"access_token", "a2"}, {"token_type", nullptr}, {"refresh_token", "r1"}, {"scope", nullptr},
              {"expires_at", nullptr}}},
        {"expires_in too large", {{"access_token", "a2"}, {"expires_in", std::numeric_limits<std::int64_t>::max()}},
         Json{{"access_token", "a2"}, {"token_type", nullptr}, {"refresh_token", "r1"}, {"scope", nullptr},
              {"expires_at", nullptr}}},
        {"no access token", {{"token_type", "Bearer"}}, std::unexpected(std::string(kNoAccessToken))},
        {"access token not text", {{"access_token", 1}}, std::unexpected(std::string(kNoAccessToken))},
        {"not an object", Json::array(), std::unexpected(std::string(kNoAccessToken))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refreshed_credentials(c.reply, "r1", kNow), c.expected);
    }
}

// Due means an integer expires_at no later than now + 60: kNow + 60 is due, kNow + 61 is not, and
// any past value including -1 is due. Text, doubles even when whole like 1.0, a value past the
// int64 range, null and a missing member are never due.
TEST(ConnectorOAuth, Due) {
    const std::vector<std::pair<Json, bool>> cases = {
        {Json{{"expires_at", kNow + 60}}, true},
        {Json{{"expires_at", kNow - 1000}}, true},
        {Json{{"expires_at", -1}}, true},
        {Json{{"expires_at", kNow + 61}}, false},
        {Json{{"expires_at", std::to_string(kNow)}}, false},
        {Json{{"expires_at", static_cast<double>(kNow) + 0.5}}, false},
        {Json{{"expires_at", 1.0}}, false},
        {Json{{"expires_at", std::numeric_limits<std::uint64_t>::max()}}, false},
        {Json{{"expires_at", nullptr}}, false},
        {Json::object(), false},
    };
    for (const auto& [credentials, due] : cases) {
        SCOPED_TRACE(credentials.dump());
        EXPECT_EQ(is_due(credentials, kNow), due);
    }
}

TEST_F(ConnectorOAuthTest, OnlyDueCredentialsAreRenewed) {
    add_client(kServerUrl, {});
    std::vector<std::pair<std::int64_t, Json>> not_due;
    // Four kinds of not-due credentials under one client; despite a working route the run sends
    // nothing and returns false.
    for (const Json& expires_at : {Json(kNow + 61), Json(std::to_string(kNow)), Json(kNow + 0.5), Json(nullptr)}) {
        const Json creds = credentials(expires_at);
        not_due.emplace_back(add_connection(kServerUrl, creds), creds);
    }
    server_.route("POST", "/token", Reply::json(200, {{"access_token", "access-new"}, {"expires_in", 3600}}));
    EXPECT_EQ(refresh(), false);
    EXPECT_EQ(server_.request_count(), 0U);

    // Exactly now + 60 is due.
    const std::int64_t due = add_connection(kServerUrl, credentials(kNow + 60));
    // Only the new connection is a candidate, so exactly one request is made.
    EXPECT_EQ(refresh(), true);
    EXPECT_EQ(server_.request_count(), 1U);
    EXPECT_EQ(stored_credentials(due)["access_token"], "access-new");
    EXPECT_EQ(stored_credentials(due)["expires_at"], kNow + 3600);
    // The not-due credentials still equal what was seeded.
    for (const auto& [id, creds] : not_due) EXPECT_EQ(stored_credentials(id), creds);
}

TEST_F(ConnectorOAuthTest, RenewalStoresNewCredentials) {
    // With a resource set, the refresh form gains a resource member.
    add_client(kServerUrl, {.resource = "https://mcp.example.com"});
    const std::int64_t rotated = add_connection(kServerUrl, credentials(kNow - 10));
    server_.route("POST", "/token", Reply::json(200, {{"access_token", "access-new"}, {"refresh_token", "refresh-new"},
                                                      {"token_type", "Bearer"}, {"scope", "mcp"},
                                                      {"expires_in", 1800}}));
    // Stamps last_auth_error_at on every secret so the test can see a successful renewal clear it.
    db().with_connection([](Connection& c) { ASSERT_TRUE(c.execute("UPDATE mcp_secret SET last_auth_error_at='x'")); });

    EXPECT_EQ(refresh(), true);

    EXPECT_EQ(stored_credentials(rotated), (Json{{"access_token", "access-new"}, {"refresh_token", "refresh-new"},
                                                 {"token_type", "Bearer"}, {"scope", "mcp"},
                                                 {"expires_at", kNow + 1800}}));
    // After success needs_reauth stays 0 and last_auth_error_at becomes NULL.
    EXPECT_EQ(needs_reauth(rotated), 0);
    db().with_connection([&](Connection& c) {
        auto error_at = c.query_optional_text("SELECT last_auth_error_at FROM mcp_secret WHERE id=?1", rotated);
        ASSERT_TRUE(error_at) << error_at.error();
        EXPECT_EQ(*error_at, std::nullopt);
    });
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The request asks for JSON, is form encoded and sends grant_type, the stored refresh token,
    // client_id and resource in that order; method "none" sends no Authorization header.
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].form(), (std::vector<std::pair<std::string, std::string>>{
                                      {"grant_type", "refresh_token"},
                                      {"refresh_token", "refresh-old"},
                                      {"client_id", "client-1"},
                                      {"resource", "https://mcp.example.com"}}));
    EXPECT_FALSE(requests[0].header("Authorization").has_value());

    // A reply without a new refresh token keeps the one sent; without
    // expires_in the credentials are never due again.
    server_.route("POST", "/token", Reply::json(200, {{"access_token", "access-3"}}));
    // Moves now to kNow + 1800, exactly the stored expires_at and so inside the 60-second window,
    // making the same secret due again.
    clock_.advance(std::chrono::seconds(1800));
    EXPECT_EQ(refresh(), true);
    EXPECT_EQ(stored_credentials(rotated), (Json{{"access_token", "access-3"}, {"refresh_token", "refresh-new"},
                                                 {"token_type", nullptr}, {"scope", nullptr},
                                                 {"expires_at", nullptr}}));
    // The second request carried the rotated refresh token, not the original.
    EXPECT_EQ(server_.requests().back().form_value("refresh_token"), "refresh-new");
    // expires_at is now null, so nothing is due and no third request is sent.
    EXPECT_EQ(refresh(), false);
    EXPECT_EQ(server_.request_count(), 2U);
}

TEST_F(ConnectorOAuthTest, ClientAuthenticationMethods) {
    struct Case {
        const char* method;
        std::optional<std::string> secret;
        std::optional<std::string> form_secret;
        std::optional<std::string> authorization;
    };
    // client_secret_post puts the secret in the form; client_secret_basic sends Basic of base64
    // "client_id:secret", with an empty secret part when none is stored; "none" sends no secret
    // even when one is stored.
    const std::vector<Case> cases = {
        {"client_secret_post", "s3cret", "s3cret", std::nullopt},
        {"client_secret_post", std::nullopt, std::nullopt, std::nullopt},
        {"client_secret_basic", "s3cret", std::nullopt, "Basic " + common::encoding::base64_encode("client-1:s3cret")},
        {"client_secret_basic", std::nullopt, std::nullopt, "Basic " + common::encoding::base64_encode("client-1:")},
        {"none", "s3cret", std::nullopt, std::nullopt},
    };
    server_.route("POST", "/token", Reply::json(200, {{"access_token", "access-new"}, {"expires_in", 60}}));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.method) + (c.secret ? " with secret" : " without secret"));
        // A distinct URL per case gives each case its own client row and secret account.
        const std::string url = "https://mcp" + std::to_string(i) + ".example.com/mcp";
        add_client(url, {.secret = c.secret, .method = c.method});
        add_connection(url, credentials(kNow));
        server_.clear_requests();
        EXPECT_EQ(refresh(), true);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), 1U);
        EXPECT_EQ(requests[0].form_value("client_id"), "client-1");
        EXPECT_EQ(requests[0].form_value("client_secret"), c.form_secret);
        EXPECT_EQ(requests[0].header("Authorization"), c.authorization);
        // No resource is configured, so the form holds grant_type, refresh_token and client_id,
        // plus client_secret when posted.
        EXPECT_EQ(requests[0].form().size(), c.form_secret ? 4U : 3U);
        clock_.advance(std::chrono::seconds(1));  // the renewed credentials are due again at once
        run("UPDATE mcp_secret SET needs_reauth=1");  // leave only the next case's credentials
    }
}

// No refresh token (no request sent), invalid_grant and invalid_client mark the secret: the run
// returns true, keeps the credentials, sets needs_reauth and stamps last_auth_error_at with now.
// Another error code, a 500 even with a code starting like invalid_grant, and a non-JSON body
// return an error with the HTTP status and leave the secret unmarked.
TEST_F(ConnectorOAuthTest, RefusedRenewalsMarkForReauthorisation) {
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: no request expected
        std::optional<std::string> refresh_token = "refresh-old";
        std::expected<bool, std::string> expected = true;
        bool marked = true;
    };
    const std::vector<Case> cases = {
        {"no refresh token", std::nullopt, std::nullopt},
        {"invalid_grant", Reply::json(400, {{"error", "invalid_grant"}, {"error_description", "expired"}})},
        {"invalid_client", Reply::json(401, {{"error", "invalid_client"}})},
        {"other error code", Reply::json(400, {{"error", "invalid_request"}}), "refresh-old",
         std::unexpected(std::string("OAuth token refreshに失敗しました (400 Bad Request)")), false},
        {"server error", Reply::json(500, {{"error", "invalid_grant_later"}}), "refresh-old",
         std::unexpected(std::string("OAuth token refreshに失敗しました (500 Internal Server Error)")), false},
        {"error not an object", Reply::text(400, "invalid_grant"), "refresh-old",
         std::unexpected(std::string("OAuth token refreshに失敗しました (400 Bad Request)")), false},
    };
    add_client(kServerUrl, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no connections and no token route; a route is added only when the
        // case expects a request.
        run("DELETE FROM mcp_connection; DELETE FROM mcp_server; DELETE FROM mcp_secret;");
        server_.clear_requests();
        server_.remove_route("POST", "/token");
        if (c.reply) server_.route("POST", "/token", *c.reply);
        Json creds = credentials(kNow);
        if (!c.refresh_token) creds.erase("refresh_token");
        const std::int64_t id = add_connection(kServerUrl, creds);

        EXPECT_EQ(refresh(), c.expected);

        EXPECT_EQ(server_.request_count(), c.reply ? 1U : 0U);
        EXPECT_EQ(needs_reauth(id), c.marked ? 1 : 0);
        // Neither marking nor failing alters the stored credentials.
        EXPECT_EQ(stored_credentials(id), creds);
        if (c.marked) {
            db().with_connection([&](Connection& conn) {
                auto error_at = conn.query_optional_text("SELECT last_auth_error_at FROM mcp_secret WHERE id=?1", id);
                ASSERT_TRUE(error_at) << error_at.error();
                EXPECT_EQ(*error_at, std::optional<std::string>(common::time::format_rfc3339(clock_.now())));
            });
            // A marked secret is no candidate any more.
            server_.clear_requests();
            EXPECT_EQ(refresh(), false);
            EXPECT_EQ(server_.request_count(), 0U);
        }
    }
}

// Two clients on separate token routes; secret order makes the 503 route the first one tried.
TEST_F(ConnectorOAuthTest, OneFailureAmongRenewalsIsNotReported) {
    const std::string first_url = "https://a.example.com/mcp";
    const std::string second_url = "https://b.example.com/mcp";
    add_client(first_url, {.metadata = endpoints("/token-a")});
    add_client(second_url, {.metadata = endpoints("/token-b")});
    const std::int64_t first = add_connection(first_url, credentials(kNow));
    const std::int64_t second = add_connection(second_url, credentials(kNow));
    server_.route("POST", "/token-a", Reply::empty(503));
    server_.route("POST", "/token-b", Reply::json(200, {{"access_token", "access-new"}}));

    // The first's 503 is not reported because the second was renewed; the first keeps its old
    // token and stays unmarked.
    EXPECT_EQ(refresh(), true);
    EXPECT_EQ(stored_credentials(first)["access_token"], "access-old");
    EXPECT_EQ(needs_reauth(first), 0);
    EXPECT_EQ(stored_credentials(second)["access_token"], "access-new");

    // With nothing renewed, the first failure is the answer.
    server_.route("POST", "/token-b", Reply::text(200, "not json"));
    server_.clear_requests();
    // The second's renewed credentials lack expires_in, so only the first is requested and its 503
    // becomes the error.
    auto failed = refresh();
    EXPECT_EQ(failed, std::unexpected(std::string("OAuth token refreshに失敗しました (503 Service Unavailable)")));
    EXPECT_EQ(server_.request_count(), 1U);  // the second credentials are no longer due
}

// These failures return an error for the whole run instead of being passed over like a transport
// failure.
TEST_F(ConnectorOAuthTest, ErrorsThatEndTheRun) {
    {
        SCOPED_TRACE("no client row");
        add_connection(kServerUrl, credentials(kNow));
        // The error names the server URL whose oauth_client row is missing.
        EXPECT_EQ(refresh(), std::unexpected(std::string("OAuthクライアントが見つかりません: https://mcp.example.com/mcp")));
    }
    {
        SCOPED_TRACE("plain http token endpoint elsewhere");
        // The connection from the previous block remains; its client now has plain http on a
        // non-loopback host, so validation fails before any request.
        add_client(kServerUrl, {.metadata = Json{{"authorization_endpoint", "https://as.example/a"},
                                                 {"token_endpoint", "http://as.example/token"}}});
        EXPECT_EQ(refresh(), std::unexpected(std::string("OAuthサーバーのtoken_endpointがHTTPSではありません")));
        run("DELETE FROM oauth_client");
    }
    {
        SCOPED_TRACE("a reply without an access token ends the run although another was renewed");
        // Empties every table so only the two clients and connections below exist.
        run("DELETE FROM mcp_connection; DELETE FROM mcp_server; DELETE FROM mcp_secret; DELETE FROM oauth_client;");
        const std::string renewed_url = "https://a.example.com/mcp";
        add_client(renewed_url, {.metadata = endpoints("/token-good")});
        add_client(kServerUrl, {.metadata = endpoints("/token-empty")});
        // Candidates come in the order of their secrets.
        const std::int64_t renewed = add_connection(renewed_url, credentials(kNow));
        const std::int64_t broken = add_connection(kServerUrl, credentials(kNow));
        server_.route("POST", "/token-good", Reply::json(200, {{"access_token", "access-new"}}));
        server_.route("POST", "/token-empty", Reply::json(200, {{"token_type", "Bearer"}}));
        // The good reply is stored before the broken one ends the run; the broken secret keeps its
        // credentials and stays unmarked.
        EXPECT_EQ(refresh(), std::unexpected(std::string("token応答にaccess_tokenがありません")));
        EXPECT_EQ(server_.request_count(), 2U);
        EXPECT_EQ(stored_credentials(renewed)["access_token"], "access-new");
        EXPECT_EQ(stored_credentials(broken), credentials(kNow));
        EXPECT_EQ(needs_reauth(broken), 0);
    }
}

TEST_F(ConnectorOAuthTest, TransportFailures) {
    {
        SCOPED_TRACE("silent server");
        add_client(kServerUrl, {.metadata = endpoints("/slow")});
        const std::int64_t id = add_connection(kServerUrl, credentials(kNow));
        // The reply is held for 5 s while the run allows 200 ms, so the request must time out well
        // before the reply.
        server_.route("POST", "/slow", Reply::json(200, {{"access_token", "late"}}).with_delay(5s));
        const auto started = std::chrono::steady_clock::now();
        auto result = refresh_due_tokens(db(), {.clock = &clock_, .request_timeout = 200ms});
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
        // The timeout error must not contain the refresh token.
        EXPECT_EQ(result.error().find("refresh-old"), std::string::npos);
        // A timeout neither marks nor changes the secret.
        EXPECT_EQ(needs_reauth(id), 0);
        EXPECT_EQ(stored_credentials(id)["access_token"], "access-old");
    }
    // Timeout used when no request_timeout option is given.
    EXPECT_EQ(kTokenRequestTimeout, 60s);
}

TEST_F(ConnectorOAuthTest, PlainHttpOnLoopback) {
    // A plain HTTP server reached through a localhost URL, which metadata validation accepts.
    TestServer plain(test::Scheme::Http);
    plain.route("POST", "/token", Reply::json(200, {{"access_token", "access-new"}, {"expires_in", 600}}));
    add_client(kServerUrl, {.metadata = Json{{"authorization_endpoint", plain.localhost_url("/authorize")},
                                             {"token_endpoint", plain.localhost_url("/token")}}});
    const std::int64_t id = add_connection(kServerUrl, credentials(kNow));
    EXPECT_EQ(refresh(), true);
    EXPECT_EQ(plain.request_count(), 1U);
    // expires_in 600 is stored as kNow + 600.
    EXPECT_EQ(stored_credentials(id)["expires_at"], kNow + 600);
}

TEST(ConnectorOAuthStateTest, HandleDecidesProgress) {
    ConnectorOAuthState state;
    EXPECT_FALSE(state.is_in_progress());
    // The flag inside the handle is false, yet a set handle alone makes the state report progress
    // until clear_flow drops it.
    auto handle = std::make_shared<std::atomic<bool>>(false);
    state.set_flow(handle);
    EXPECT_TRUE(state.is_in_progress());
    state.clear_flow();
    EXPECT_FALSE(state.is_in_progress());
}

}  // namespace
}  // namespace halvix::application::sign_in::connector_oauth
