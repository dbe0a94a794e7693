/*
 * Tests loading MCP credentials from the value stored in a secret row, looking up OAuth clients by
 * exact URL, and listing, flagging and replacing OAuth secrets that are due for refresh. A stored
 * value is either a plain form meaning empty credentials or a reference of the form
 * secure:mcp:mcp-secret-<id> into the secure store. Reading a reference needs the master key held
 * in keys_. OAuthCandidatesTest seeds connections that share or own secrets, so candidate
 * selection, reauthorisation and replacement can be traced through the mcp_secret row and the
 * secure store together.
 */
#include "infrastructure/sqlite/mcp_credentials.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/mcp_fixtures.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using common::json::Json;

// Parses JSON text and dereferences the result, so the text passed in must parse.
Json object(std::string_view text) { return *common::json::parse(text); }

class McpCredentialsTest : public McpDatabaseTest {
protected:
    // Fetches the master key from keys_ and loads with it. If fetching fails, the failure is
    // recorded and the load runs with no key.
    std::expected<Json, std::string> load(std::int64_t id, std::string_view stored) {
        auto key = credential_store::get_master_key(keys_);
        EXPECT_TRUE(key) << key.error();
        return db().with_connection([&](Connection& c) {
            return load_mcp_credentials_with_master_key(c, id, stored, key ? *key : std::nullopt);
        });
    }

    // Puts `plaintext` into the secure store as the credentials of secret row `id`.
    void put_plaintext(std::int64_t id, std::string_view plaintext) {
        db().with_connection([&](Connection& c) {
            // Stores the text under the mcp namespace and the account given by
            // mcp_secret_account(id), which is where a secure:mcp reference for that id points.
            // The ASSERT leaves only the lambda.
            auto stored = secure_store::put_secret(c, "mcp", mcp_secret_account(id), plaintext);
            ASSERT_TRUE(stored) << stored.error();
        });
    }
};

TEST_F(McpCredentialsTest, StoredFormsAndTheirResults) {
    put_plaintext(8, R"({"token":"t-8"})");
    put_plaintext(9, "[1,2]");
    put_plaintext(10, "not json");
    struct Case {
        std::int64_t id;
        std::string stored;
        std::variant<Json, std::string> expected;  // the object, or the error text
    };
    // Only "none" and an empty JSON object, with any whitespace, mean empty credentials. "None",
    // other JSON, and a reference to another id, another namespace or a zero-padded id are all
    // refused with the same error. A matching reference reads the store: a missing entry and a
    // non-object value each have their own error, and pending-secure has another.
    const std::vector<Case> cases = {
        {8, "none", Json::object()},
        {8, "{}", Json::object()},
        {8, " {\n\t} ", Json::object()},
        {8, "secure:mcp:mcp-secret-8", object(R"({"token":"t-8"})")},
        {8, "pending-secure", std::string("資格情報が未確定の状態です")},
        {8, "None", std::string("資格情報参照が不正です")},
        {8, "[]", std::string("資格情報参照が不正です")},
        {8, "null", std::string("資格情報参照が不正です")},
        {8, R"({"token":"x"})", std::string("資格情報参照が不正です")},
        {8, "secure:mcp:mcp-secret-7", std::string("資格情報参照が不正です")},
        {8, "secure:other:mcp-secret-8", std::string("資格情報参照が不正です")},
        {8, "secure:mcp:mcp-secret-08", std::string("資格情報参照が不正です")},
        {11, "secure:mcp:mcp-secret-11", std::string("暗号化SQLiteに保存済み資格情報がありません")},
        {9, "secure:mcp:mcp-secret-9", std::string("保存済み資格情報がオブジェクトではありません")},
    };
    for (const Case& c : cases) {
        auto loaded = load(c.id, c.stored);
        // expected holds either the object or the error text, and each branch checks its own side.
        if (const Json* expected = std::get_if<Json>(&c.expected)) {
            ASSERT_TRUE(loaded) << c.stored << ": " << loaded.error();
            EXPECT_EQ(*loaded, *expected) << c.stored;
        } else {
            ASSERT_FALSE(loaded) << c.stored;
            EXPECT_EQ(loaded.error(), std::get<std::string>(c.expected)) << c.stored;
        }
    }
    // Stored text that is not JSON fails with a prefixed message that must not repeat the stored
    // secret.
    auto unreadable = load(10, "secure:mcp:mcp-secret-10");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("保存済み資格情報が不正です: ")) << unreadable.error();
    EXPECT_EQ(unreadable.error().find("not json"), std::string::npos) << "the secret is not repeated";
}

TEST_F(McpCredentialsTest, WithoutAMasterKeyOnlyPlainFormsLoad) {
    db().with_connection([&](Connection& c) {
        // A plain form loads without the store, so the missing key doesn't matter; a reference
        // fails with the master-key error.
        auto none = load_mcp_credentials_with_master_key(c, 3, "none", std::nullopt);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, Json::object());
        auto reference = load_mcp_credentials_with_master_key(c, 3, "secure:mcp:mcp-secret-3", std::nullopt);
        ASSERT_FALSE(reference);
        EXPECT_EQ(reference.error(), "master keyが見つかりません");
    });
}

TEST_F(McpCredentialsTest, OAuthClientIsMatchedExactly) {
    run("INSERT INTO oauth_client(server_url,client_id,client_secret,auth_server_metadata,protected_resource,"
        "token_endpoint_auth_method,created_at,updated_at) VALUES"
        "('https://mcp.example.com/mcp','client-1','secure:oauth-client:x','{\"issuer\":\"https://as\"}',"
        "'https://mcp.example.com','client_secret_post','t','t'),"
        "('https://broken.example.com/mcp','client-2',NULL,'{not json',NULL,'none','t','t')");

    // Optional columns come back as stored, and the metadata is parsed into JSON.
    auto found = fresh_.held(oauth_client, "https://mcp.example.com/mcp");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    const OAuthClientRecord& record = **found;
    EXPECT_EQ(record.client_id, "client-1");
    EXPECT_EQ(record.client_secret, std::optional<std::string>("secure:oauth-client:x"));
    EXPECT_EQ(record.auth_server_metadata, object(R"({"issuer":"https://as"})"));
    EXPECT_EQ(record.protected_resource, std::optional<std::string>("https://mcp.example.com"));
    EXPECT_EQ(record.token_endpoint_auth_method, "client_secret_post");

    // Metadata that does not parse becomes a null Json rather than an error, and NULL columns
    // become nullopt.
    auto broken = fresh_.held(oauth_client, "https://broken.example.com/mcp");
    ASSERT_TRUE(broken && broken->has_value());
    EXPECT_TRUE((*broken)->auth_server_metadata.is_null());
    EXPECT_EQ((*broken)->client_secret, std::nullopt);
    EXPECT_EQ((*broken)->protected_resource, std::nullopt);

    // A trailing slash, a change of case or SQL-shaped text matches no row. Each of these lookups
    // succeeds with an empty optional.
    for (const char* url : {"https://mcp.example.com/mcp/", "https://MCP.example.com/mcp", "' OR '1'='1"}) {
        auto none = fresh_.held(oauth_client, url);
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->has_value()) << url;
    }
}

class OAuthCandidatesTest : public McpCredentialsTest {
protected:
    // shared_ backs the disabled connection z and the undistributed connection b, and own_ backs
    // one enabled connection. Two more connections, one with another auth type and one with no
    // URL, must never become candidates.
    void SetUp() override {
        McpCredentialsTest::SetUp();
        server_ = add_server({.slug = "tools"});
        shared_ = add_stored_secret(object(R"({"access_token":"a1","refresh_token":"r1","expires_at":100})"));
        add_connection({.server_id = server_, .secret_id = shared_, .slug = "z", .url = "https://z.example/mcp",
                        .auth_type = "OAUTH", .is_enabled = 0});
        add_connection({.server_id = server_, .secret_id = shared_, .slug = "b", .url = "https://b.example/mcp",
                        .auth_type = "OAUTH", .distribution_allowed = 0});
        own_ = add_stored_secret(object(R"({"access_token":"a2","refresh_token":"r2"})"));
        add_connection({.server_id = server_, .secret_id = own_, .slug = "own", .url = "https://own.example/mcp",
                        .auth_type = "OAUTH"});
        // Not candidates: another auth type, no URL.
        const std::int64_t bearer = add_stored_secret(object(R"({"token":"t"})"));
        add_connection({.server_id = server_, .secret_id = bearer, .slug = "bearer", .auth_type = "BEARER"});
        const std::int64_t stdio = add_secret("none");
        add_connection({.server_id = server_, .secret_id = stdio, .slug = "stdio", .transport_type = "STDIO",
                        .command = "run", .url = std::nullopt, .auth_type = "OAUTH"});
    }

    // Builds one line per candidate: secret id, chosen URL and the compact JSON of its
    // credentials.
    std::vector<std::string> candidate_summary() {
        auto candidates = fresh_.held(oauth_refresh_candidates);
        EXPECT_TRUE(candidates) << candidates.error();
        std::vector<std::string> out;
        if (!candidates) return out;
        for (const auto& c : *candidates) {
            out.push_back(std::to_string(c.secret_id) + " " + c.url + " " + common::json::dump_compact(c.credentials));
        }
        return out;
    }

    std::int64_t server_ = 0, shared_ = 0, own_ = 0;
};

// shared_ appears once, with b's URL, the smaller of its two. Neither z being disabled nor b being
// undistributed keeps the secret out.
TEST_F(OAuthCandidatesTest, OnePerSecretWithItsSmallestUrl) {
    EXPECT_EQ(candidate_summary(),
              (std::vector<std::string>{
                  std::to_string(shared_) + R"( https://b.example/mcp {"access_token":"a1","expires_at":100,"refresh_token":"r1"})",
                  std::to_string(own_) + R"( https://own.example/mcp {"access_token":"a2","refresh_token":"r2"})",
              }));
}

TEST_F(OAuthCandidatesTest, KeychainReadOncePerCandidate) {
    // CountingStore wraps keys_, and ScopedDefaultStore makes it the default store for this scope,
    // so reads made by the candidate query are counted. Two reads for two candidates shows one
    // read per candidate.
    CountingStore counting(keys_);
    credential_store::ScopedDefaultStore scoped(counting);
    auto candidates = fresh_.held(oauth_refresh_candidates);
    ASSERT_TRUE(candidates) << candidates.error();
    EXPECT_EQ(candidates->size(), 2u);
    EXPECT_EQ(counting.reads(), 2);
}

TEST_F(OAuthCandidatesTest, ReauthorisationTakesASecretOutUntilItIsReplaced) {
    common::time::FakeClock clock(common::time::from_unix_seconds(1'767'225'600));
    // Marking sets needs_reauth and stamps the error time and updated_at with the clock, which
    // removes shared_ from the candidates.
    ASSERT_TRUE(fresh_.held(mark_oauth_needs_reauth, shared_, clock));
    EXPECT_EQ(text("SELECT needs_reauth || '|' || last_auth_error_at || '|' || updated_at FROM mcp_secret WHERE id=" +
                   std::to_string(shared_)),
              "1|2026-01-01T00:00:00+00:00|2026-01-01T00:00:00+00:00");
    EXPECT_EQ(candidate_summary().size(), 1u);

    clock.advance(std::chrono::seconds(5));
    // Replacing stores the new object, points the row at its reference, clears needs_reauth and
    // the error time, and stamps updated_at five seconds later. The whole object is replaced, so
    // expires_at is gone.
    ASSERT_TRUE(
        fresh_.held(replace_oauth_secret, shared_, object(R"({"access_token":"a3","refresh_token":"r3"})"), clock));
    EXPECT_EQ(text("SELECT credentials || '|' || needs_reauth || '|' || IFNULL(last_auth_error_at, 'NULL') || '|' || "
                   "updated_at FROM mcp_secret WHERE id=" +
                   std::to_string(shared_)),
              "secure:mcp:mcp-secret-" + std::to_string(shared_) + "|0|NULL|2026-01-01T00:00:05+00:00");
    const auto summary = candidate_summary();
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_EQ(summary[0],
              std::to_string(shared_) + R"( https://b.example/mcp {"access_token":"a3","refresh_token":"r3"})");
}

TEST_F(OAuthCandidatesTest, ReplacingStoresTheSecretBeforeTheRow) {
    // A pending row gains its reference; an id without a row only stores the secret.
    const std::int64_t pending = add_secret("pending-secure");
    const auto& clock = common::time::system_clock();
    // A pending-secure row becomes a reference to the newly stored secret.
    ASSERT_TRUE(fresh_.held(replace_oauth_secret, pending, object(R"({"access_token":"p"})"), clock));
    EXPECT_EQ(text("SELECT credentials FROM mcp_secret WHERE id=" + std::to_string(pending)),
              "secure:mcp:mcp-secret-" + std::to_string(pending));
    const std::int64_t rows = integer("SELECT COUNT(*) FROM mcp_secret");
    // Id 4242 has no row: the call still succeeds, and no row is added.
    ASSERT_TRUE(fresh_.held(replace_oauth_secret, 4242, object(R"({"access_token":"x"})"), clock));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM mcp_secret"), rows);

    // When the row cannot be updated, the rotated tokens are kept in the secure store.
    run("CREATE TRIGGER refuse BEFORE UPDATE ON mcp_secret BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    // The secret is written before the row is updated. When the trigger refuses the update the
    // call fails, yet the rotated refresh token can still be loaded.
    auto replaced = fresh_.held(replace_oauth_secret, own_,
                                object(R"({"access_token":"new","refresh_token":"rotated"})"), clock);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "refused by test");
    auto kept = load(own_, "secure:mcp:mcp-secret-" + std::to_string(own_));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ((*kept)["refresh_token"], "rotated");
}

TEST_F(OAuthCandidatesTest, FirstFailureFailsTheWholeList) {
    // A candidate whose secret is still pending fails the whole listing with the pending error
    // instead of being skipped.
    const std::int64_t pending = add_secret("pending-secure");
    add_connection({.server_id = server_, .secret_id = pending, .slug = "pending", .auth_type = "OAUTH"});
    auto candidates = fresh_.held(oauth_refresh_candidates);
    ASSERT_FALSE(candidates);
    EXPECT_EQ(candidates.error(), "資格情報が未確定の状態です");

    // Flagging the pending secret takes it out. After that every keychain read fails, and the
    // listing fails with an error that contains the store's message.
    run("UPDATE mcp_secret SET needs_reauth=1 WHERE id=" + std::to_string(pending));
    keys_.fail_reads_with("keychain locked");
    candidates = fresh_.held(oauth_refresh_candidates);
    ASSERT_FALSE(candidates);
    EXPECT_NE(candidates.error().find("keychain locked"), std::string::npos) << candidates.error();
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
