/*
 * Checks build_mcp_runtime_projection, which turns the MCP tables (servers, connections, secrets,
 * tools and the embedding cache) into one JSON object holding configs, dynamicSearch, policies,
 * toolEmbeddings and tools, optionally narrowed by a slug. Every fixture helper runs the build
 * through fresh_.held on the McpDatabaseTest database, then returns the compact text, the parsed
 * object or the error text. Most tests call drop_seed first, add rows through the fixture's add_*
 * helpers or raw SQL, and compare exact compact dumps. Key order, name joining and number
 * formatting are therefore part of each expectation. Per-case changes run inside a SAVEPOINT that
 * is rolled back, so every case starts from the same rows.
 */
#include "infrastructure/sqlite/runtime_projection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/sqlite/embedding_cache.hpp"
#include "infrastructure/sqlite/mcp_fixtures.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using common::json::dump_compact;
using common::json::Json;

// Records a non-fatal failure showing the text when it does not parse and returns an empty Json,
// so a case table built from literals stays usable and the bad case fails visibly.
Json parse(std::string_view text) {
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

// What a build gives when no connection is selected: empty configs and tools, empty policy and
// embedding objects, and dynamicSearch false.
constexpr std::string_view kEmptyProjection =
    R"({"configs":[],"dynamicSearch":false,"policies":{},"toolEmbeddings":{},"tools":[]})";

class RuntimeProjectionTest : public McpDatabaseTest {
protected:
    // On a failed build the error is reported and an empty string is returned, so the comparison
    // that follows fails instead of dereferencing an error.
    std::string projection_text(std::optional<std::string_view> slug = std::nullopt) {
        auto projection = fresh_.held(build_mcp_runtime_projection, slug);
        EXPECT_TRUE(projection) << projection.error();
        return projection ? dump_compact(*projection) : std::string();
    }
    Json projection(std::optional<std::string_view> slug = std::nullopt) {
        auto built = fresh_.held(build_mcp_runtime_projection, slug);
        EXPECT_TRUE(built) << built.error();
        return built ? *built : Json();
    }
    // Expects the build to fail and returns its error text. gtest evaluates the streamed dump only
    // when the expectation fails, which is when a value is present, so *built is read only then.
    // Returns empty text if the build unexpectedly succeeds.
    std::string build_error(std::optional<std::string_view> slug = std::nullopt) {
        auto built = fresh_.held(build_mcp_runtime_projection, slug);
        EXPECT_FALSE(built) << dump_compact(*built);
        return built ? std::string() : built.error();
    }
    // Lists config names in output order. The tests use this both to check ordering and to see
    // which connections the build kept.
    std::vector<std::string> config_names(const Json& p) {
        std::vector<std::string> names;
        for (const auto& config : p["configs"]) names.push_back(config["name"].get<std::string>());
        return names;
    }
    // Inserts a cache row with text_version 1 and placeholder timestamps. dim is written as given
    // and not taken from values.size(), so tests can store a count that disagrees with the encoded
    // bytes. The model defaults to the one the build reads.
    void store_vector(std::int64_t tool_id, std::string_view hash, std::int64_t dim, const std::vector<float>& values,
                      std::string_view model = kEmbeddingModel) {
        const auto bytes = encode_embedding_vector(values);
        insert("INSERT INTO mcp_tool_embedding_cache(tool_id,model_id,text_version,content_hash,dim,vector,"
               "created_at,updated_at) VALUES(?1,?2,1,?3,?4,?5,'t','t')",
               tool_id, model, hash, dim, BlobRef(bytes));
    }
};

// The seeded database alone yields one NONE-auth streamable HTTP config with all policies off,
// dynamicSearch true, and no tools or embeddings.
TEST_F(RuntimeProjectionTest, FreshDatabase) {
    EXPECT_EQ(projection_text(),
              R"({"configs":[{"authType":"NONE","headers":{},"name":"context7","sensitiveValues":[],)"
              R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.context7.com/mcp"}],"dynamicSearch":true,)"
              R"("policies":{"context7":{"request":"off","response":"off","toon":false}},"toolEmbeddings":{},"tools":[]})");
    // Narrowing to the seeded connection's own slug selects the same single connection and gives
    // identical text, dynamicSearch included.
    EXPECT_EQ(projection_text("context7"), projection_text());
}

// Every keychain read fails from here on, so any slug that selects nothing must be answered
// without touching the keychain. The list covers an unknown slug, an empty one, a quoted string
// that would alter an interpolated query, and the seeded slug in upper case, showing that matching
// is exact and case-sensitive.
TEST_F(RuntimeProjectionTest, SlugThatMatchesNothingReadsNoKeychain) {
    keys_.fail_reads_with("the keychain must not be read");
    for (const char* slug : {"missing", "", "context7' OR '1'='1", "CONTEXT7"}) {
        EXPECT_EQ(projection_text(slug), kEmptyProjection) << slug;
    }
    // With the seed dropped, an unfiltered build also selects nothing, so it too skips the
    // keychain.
    drop_seed();
    EXPECT_EQ(projection_text(), kEmptyProjection);
    // With a connection to build, the keychain's failure fails the build.
    run("INSERT INTO mcp_secret(id,credentials,created_at,updated_at) VALUES(1,'none','t','t');"
        "INSERT INTO mcp_server(id,name,slug,created_at,updated_at) VALUES(1,'x','x','t','t');"
        "INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,url,created_at,updated_at) "
        "VALUES(1,1,'x','x','SSE','https://x','t','t')");
    // One SSE connection, even with "none" credentials, makes the build read the keychain, and the
    // failure of that read becomes the build error.
    EXPECT_NE(build_error().find("the keychain must not be read"), std::string::npos);
}

// All connections hang off one COMMUNITY server, so each config is named "svc-c<i>" and they come
// back in insertion order. OAUTH is reported as BEARER. The bearer token prefers token over
// accessToken and accessToken over access_token, and otherwise takes the first text value in key
// order. API_KEY copies credentials into headers unchanged, NONE and CUSTOM add no header, and
// STDIO drops url and auth and passes credentials as env. sensitiveValues collects the non-empty
// text values in every case.
TEST_F(RuntimeProjectionTest, TransportsAndAuthenticationTypes) {
    drop_seed();
    const std::int64_t server = add_server({.slug = "svc", .server_type = "COMMUNITY"});
    struct Case {
        std::string transport, auth;
        std::optional<Json> credentials;  // none: "none"
        std::string expected;             // the configuration without "name"
    };
    const std::vector<Case> cases = {
        {"STREAMABLE_HTTP", "BEARER", parse(R"({"accessToken":"a","token":"t1"})"),
         R"({"authType":"BEARER","headers":{"Authorization":"Bearer t1"},"sensitiveValues":["a","t1"],)"
         R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example.com/mcp"})"},
        {"SSE", "BEARER", parse(R"({"access_token":"x","accessToken":"a"})"),
         R"({"authType":"BEARER","headers":{"Authorization":"Bearer a"},"sensitiveValues":["a","x"],)"
         R"("transportType":"SSE","url":"https://mcp.example.com/mcp"})"},
        {"SSE", "OAUTH", parse(R"({"access_token":"at","expires_at":123,"refresh_token":"rt"})"),
         R"({"authType":"BEARER","headers":{"Authorization":"Bearer at"},"sensitiveValues":["at","rt"],)"
         R"("transportType":"SSE","url":"https://mcp.example.com/mcp"})"},
        {"STREAMABLE_HTTP", "OAUTH", parse(R"({"expires_at":5})"),
         R"({"authType":"BEARER","headers":{},"sensitiveValues":[],)"
         R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example.com/mcp"})"},
        // The first text in key order, used even when empty.
        {"STREAMABLE_HTTP", "BEARER", parse(R"({"a":"","n":1,"z":"zz"})"),
         R"({"authType":"BEARER","headers":{"Authorization":"Bearer "},"sensitiveValues":["zz"],)"
         R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example.com/mcp"})"},
        {"STREAMABLE_HTTP", "API_KEY", parse(R"({"X-Api-Key":"k","X-Count":2})"),
         R"({"authType":"API_KEY","headers":{"X-Api-Key":"k","X-Count":2},"sensitiveValues":["k"],)"
         R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example.com/mcp"})"},
        {"STREAMABLE_HTTP", "NONE", parse(R"({"token":"t"})"),
         R"({"authType":"NONE","headers":{},"sensitiveValues":["t"],)"
         R"("transportType":"STREAMABLE_HTTP","url":"https://mcp.example.com/mcp"})"},
        {"SSE", "CUSTOM", std::nullopt,
         R"({"authType":"CUSTOM","headers":{},"sensitiveValues":[],"transportType":"SSE","url":"https://mcp.example.com/mcp"})"},
        {"STDIO", "NONE", parse(R"({"API_KEY":"s","DEBUG":"","LEVEL":3})"),
         R"({"args":["-y","pkg@1"],"command":"npx","env":{"API_KEY":"s","DEBUG":"","LEVEL":3},"sensitiveValues":["s"],)"
         R"("transportType":"STDIO"})"},
        {"STDIO", "BEARER", parse(R"({"token":"t"})"),
         R"({"args":["-y","pkg@1"],"command":"npx","env":{"token":"t"},"sensitiveValues":["t"],"transportType":"STDIO"})"},
        {"STDIO", "NONE", std::nullopt,
         R"({"args":["-y","pkg@1"],"command":"npx","env":{},"sensitiveValues":[],"transportType":"STDIO"})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A case without credentials gets a secret whose text is "none", the form the build treats
        // as no credentials.
        const std::int64_t secret = c.credentials ? add_stored_secret(*c.credentials) : add_secret("none");
        const bool stdio = c.transport == "STDIO";
        // STDIO rows need a command and JSON args. The other transports rely on the fixture's
        // default URL, which every expected HTTP and SSE config shows.
        add_connection({.server_id = server,
                        .secret_id = secret,
                        .slug = "c" + std::to_string(i),
                        .transport_type = c.transport,
                        .command = stdio ? std::optional<std::string>("npx") : std::nullopt,
                        .args = stdio ? R"(["-y","pkg@1"])" : "[]",
                        .auth_type = c.auth});
    }
    const Json p = projection();
    // Asserted so the indexed loop below never reads past the configs.
    ASSERT_EQ(p["configs"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json config = p["configs"][i];
        EXPECT_EQ(config["name"], "svc-c" + std::to_string(i));
        // The name is checked separately and then removed, so the rest compares against the
        // expected text.
        config.erase("name");
        EXPECT_EQ(dump_compact(config), cases[i].expected) << "case " << i;
    }
    // Without a slug, any selected connection turns dynamic search on.
    EXPECT_EQ(p["dynamicSearch"], true);
    // Scoped to the server, dynamicSearch stays false here. In ToolsAndAllowedTools the server
    // sets dynamic_search_enabled and a scoped build reports true.
    EXPECT_EQ(projection("svc")["dynamicSearch"], false);
}

// The seed is kept, so an unfiltered build has three connections plus the seeded one.
// CountingStore wraps keys_, and ScopedDefaultStore installs it as the default store for this
// scope. The count then shows one keychain read per build, however many connections need
// credentials, and the scoped build adds just one more.
TEST_F(RuntimeProjectionTest, KeychainReadOncePerBuild) {
    const std::int64_t server = add_server({.slug = "svc"});
    for (const char* slug : {"a", "b", "c"}) {
        add_connection({.server_id = server, .secret_id = add_stored_secret(parse(R"({"token":"t"})")), .slug = slug,
                        .auth_type = "BEARER"});
    }
    CountingStore counting(keys_);
    credential_store::ScopedDefaultStore scoped(counting);
    EXPECT_EQ(projection()["configs"].size(), 4u);
    EXPECT_EQ(counting.reads(), 1);
    EXPECT_EQ(projection("svc")["configs"].size(), 3u);
    EXPECT_EQ(counting.reads(), 2);
}

// Starting from two listed connections, each case changes only "out" inside a savepoint and
// expects the build to list just "svc-kept". The rollback restores "out" before the next case.
TEST_F(RuntimeProjectionTest, ConnectionsLeftOut) {
    drop_seed();
    const std::int64_t secret = add_secret("none");
    const std::int64_t server = add_server({.slug = "svc"});
    const std::int64_t kept = add_connection({.server_id = server, .secret_id = secret, .slug = "kept"});
    // "out" has its own secret, so the re-authorisation cases mark only its secret and leave
    // "kept" alone.
    const std::int64_t out = add_connection({.server_id = server, .secret_id = add_secret("none"), .slug = "out"});
    const std::string out_id = std::to_string(out);
    struct Case {
        const char* reason;
        std::string change;
    };
    // The disabled "off" server is added while this table is built, before any projection. It
    // therefore exists in every build but has no connection until the last case moves "out" onto
    // it.
    const std::vector<Case> cases = {
        {"connection disabled", "UPDATE mcp_connection SET is_enabled=0 WHERE id=" + out_id},
        {"not distributed", "UPDATE mcp_connection SET manager_distribution_allowed=0 WHERE id=" + out_id},
        {"needs re-authorisation",
         "UPDATE mcp_secret SET needs_reauth=1 WHERE id=(SELECT secret_id FROM mcp_connection WHERE id=" + out_id + ")"},
        // Credentials that would fail the build do not matter once left out.
        {"needs re-authorisation with pending credentials",
         "UPDATE mcp_secret SET needs_reauth=1, credentials='pending-secure' "
         "WHERE id=(SELECT secret_id FROM mcp_connection WHERE id=" + out_id + ")"},
        {"server disabled",
         "UPDATE mcp_connection SET server_id=" + std::to_string(add_server({.slug = "off", .is_enabled = 0})) +
             " WHERE id=" + out_id},
    };
    // Baseline: both connections are selected and listed in insertion order.
    EXPECT_EQ(config_names(projection()), (std::vector<std::string>{"svc-kept", "svc-out"}));
    for (const Case& c : cases) {
        run("SAVEPOINT s; " + c.change);
        EXPECT_EQ(config_names(projection()), (std::vector<std::string>{"svc-kept"})) << c.reason;
        run("ROLLBACK TO s; RELEASE s;");
    }
    (void)kept;
}

// Order follows server display_order, then connection display_order, then insertion. Among servers
// tied at 1, docs comes before other. "first" precedes the two order-2 connections, and "main",
// added earlier, precedes "docs". A name joins server and connection slugs with "-", but collapses
// to the server slug when both are equal, except for the CUSTOM server, which gives "other-other".
// Policies are keyed by these names: upper-case values are lowered with "_" turned into "-",
// unknown values such as lower-case "mask" read as "off", and toon 1 reads as true.
TEST_F(RuntimeProjectionTest, KeysOrderAndPolicies) {
    drop_seed();
    const std::int64_t secret = add_secret("none");
    const std::int64_t late = add_server({.slug = "late", .display_order = 5});
    const std::int64_t docs = add_server({.slug = "docs", .display_order = 1, .request_policy = "MASK",
                                          .response_policy = "DETECT_ONLY", .toon = 1});
    const std::int64_t other = add_server({.slug = "other", .server_type = "CUSTOM", .display_order = 1,
                                           .request_policy = "BLOCK", .response_policy = "mask"});
    add_connection({.server_id = late, .secret_id = secret, .slug = "late"});
    add_connection({.server_id = docs, .secret_id = secret, .slug = "main", .display_order = 2});
    add_connection({.server_id = docs, .secret_id = secret, .slug = "docs", .display_order = 2});
    add_connection({.server_id = docs, .secret_id = secret, .slug = "first", .display_order = 1});
    add_connection({.server_id = other, .secret_id = secret, .slug = "other"});

    const Json p = projection();
    EXPECT_EQ(config_names(p),
              (std::vector<std::string>{"docs-first", "docs-main", "docs", "other-other", "late"}));
    EXPECT_EQ(dump_compact(p["policies"]),
              R"({"docs":{"request":"mask","response":"detect-only","toon":true},)"
              R"("docs-first":{"request":"mask","response":"detect-only","toon":true},)"
              R"("docs-main":{"request":"mask","response":"detect-only","toon":true},)"
              R"("late":{"request":"off","response":"off","toon":false},)"
              R"("other-other":{"request":"block","response":"off","toon":false}})");

    // A key produced twice: both configurations, the later policy.
    const std::int64_t a = add_server({.slug = "a", .server_type = "CUSTOM", .display_order = 9});
    // The collision comes from joining with "-": "a" + "b-c" and "a-b" + "c" both give "a-b-c".
    // Both servers share display order 9, so a-b's config comes later and its toon policy replaces
    // a's.
    const std::int64_t ab = add_server({.slug = "a-b", .server_type = "CUSTOM", .display_order = 9, .toon = 1});
    add_connection({.server_id = a, .secret_id = secret, .slug = "b-c"});
    add_connection({.server_id = ab, .secret_id = secret, .slug = "c"});
    const Json twice = projection();
    const auto names = config_names(twice);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a-b-c"), 2);
    EXPECT_EQ(twice["policies"]["a-b-c"]["toon"], true);
    // The slug build for "a" picks a server without dynamic search, so the flag is false.
    EXPECT_EQ(projection("a")["dynamicSearch"], false);
}

// Only allowed tools reach the output. allowedTools lists their original names in insertion order
// and is omitted for a connection with none. Each tools entry is named "<config>__<original
// name>", ignoring the custom name, and takes the custom description when set. Its inputSchema is
// parsed: text that does not parse falls back to {}, and valid non-object JSON is kept as it is.
TEST_F(RuntimeProjectionTest, ToolsAndAllowedTools) {
    drop_seed();
    const std::int64_t secret = add_secret("none");
    const std::int64_t server = add_server({.slug = "docs", .dynamic_search_enabled = 1});
    const std::int64_t main = add_connection({.server_id = server, .secret_id = secret, .slug = "main"});
    const std::int64_t bare = add_connection({.server_id = server, .secret_id = secret, .slug = "bare"});
    add_tool({.connection_id = main, .name = "search", .description = "Search", .input_schema = R"({"type":"object"})",
              .custom_name = "Find", .custom_description = "Find pages"});
    add_tool({.connection_id = main, .name = "hidden", .description = "x", .is_allowed = 0});
    add_tool({.connection_id = main, .name = "fetch", .description = "Fetch", .input_schema = "{broken"});
    add_tool({.connection_id = main, .name = "raw", .description = "Raw", .input_schema = "[1,\"two\"]"});
    add_tool({.connection_id = bare, .name = "never", .description = "x", .is_allowed = 0});

    // The server sets dynamic_search_enabled, so the build scoped to it reports true.
    const Json p = projection("docs");
    EXPECT_EQ(p["dynamicSearch"], true);
    EXPECT_EQ(dump_compact(p["configs"][0]["allowedTools"]), R"(["search","fetch","raw"])");
    // configs[1] is "bare", whose only tool is disallowed.
    EXPECT_FALSE(p["configs"][1].contains("allowedTools"));
    EXPECT_EQ(dump_compact(p["tools"]),
              R"([{"description":"Find pages","found":true,"inputSchema":{"type":"object"},"toolName":"docs-main__search"},)"
              R"({"description":"Fetch","found":true,"inputSchema":{},"toolName":"docs-main__fetch"},)"
              R"({"description":"Raw","found":true,"inputSchema":[1,"two"],"toolName":"docs-main__raw"}])");
}

// An embedding is kept only when its row uses the build's model and its content_hash matches the
// hash of the tool's current text. dim must also be positive and equal the number of floats, the
// blob length a multiple of 4, and every value finite. Kept values are widened to double and
// printed as the shortest decimal that reads back the same double, so 0.1f prints as
// 0.10000000149011612 and 1.0f as 1.0. Rejected embeddings never remove the tool itself.
TEST_F(RuntimeProjectionTest, OnlyValidEmbeddingsAsShortestDecimals) {
    drop_seed();
    const std::int64_t secret = add_secret("none");
    const std::int64_t server = add_server({.slug = "docs"});
    const std::int64_t main = add_connection({.server_id = server, .secret_id = secret, .slug = "docs"});
    struct Case {
        const char* name;
        bool current_hash;
        std::int64_t dim;
        std::vector<float> values;
        bool kept;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"valid", true, 6, {0.1f, 1.0f, -2.5f, 1e-7f, -0.32116657f, 3.4028235e38f}, true},
        {"stale", false, 1, {0.5f}, false},
        {"dim-too-large", true, 3, {0.5f, 0.5f}, false},
        {"dim-too-small", true, 1, {0.5f, 0.5f}, false},
        {"dim-zero", true, 0, {}, false},
        {"nan", true, 2, {0.5f, nan}, false},
        {"infinity", true, 1, {-inf}, false},
    };
    for (const Case& c : cases) {
        const std::int64_t tool = add_tool({.connection_id = main, .name = c.name, .description = "d"});
        // Only "stale" gets a hash of other text, so its row no longer matches the tool.
        const std::string hash = c.current_hash ? embedding_content_hash(embedding_text(c.name, "d"))
                                                : embedding_content_hash("old text");
        // dim comes from the case and may disagree with the values, which is what the dim cases
        // exercise.
        store_vector(tool, hash, c.dim, c.values);
    }
    // A length that is no multiple of 4 bytes, and a vector of another model.
    const std::int64_t odd = add_tool({.connection_id = main, .name = "odd", .description = "d"});
    // A five-byte blob with dim 1 and a current hash, so only its length rules it out.
    insert("INSERT INTO mcp_tool_embedding_cache(tool_id,model_id,text_version,content_hash,dim,vector,created_at,"
           "updated_at) VALUES(?1,?2,1,?3,1,x'0000803F00','t','t')",
           odd, kEmbeddingModel, embedding_content_hash("odd d"));
    const std::int64_t other = add_tool({.connection_id = main, .name = "other", .description = "d"});
    // Right hash and dim but a different model id, so the build ignores it.
    store_vector(other, embedding_content_hash("other d"), 1, {0.5f}, "another-model");

    const Json p = projection();
    // All nine tools are still listed: the seven cases plus "odd" and "other".
    EXPECT_EQ(p["tools"].size(), cases.size() + 2);
    // Only docs__valid survives. Its largest float prints as 3.4028234663852886e+38, showing that
    // finite extremes are kept.
    EXPECT_EQ(dump_compact(p["toolEmbeddings"]),
              R"({"docs__valid":[0.10000000149011612,1.0,-2.5,1.0000000116860974e-07,-0.3211665749549866,)"
              R"(3.4028234663852886e+38]})");

    // The hash follows the custom texts.
    run("UPDATE mcp_tool SET custom_description='new' WHERE name='valid'");
    EXPECT_EQ(dump_compact(projection()["toolEmbeddings"]), "{}");
}

// Each case adds one broken connection inside a savepoint and expects the build to fail with that
// exact text. Field errors carry the config name as a prefix, while credential errors do not.
// Transport types must match exactly, so lower-case "stdio" is refused like an unknown type, and
// raw JSON in a secret is refused as a reference.
TEST_F(RuntimeProjectionTest, BuildErrors) {
    drop_seed();
    const std::int64_t server = add_server({.slug = "docs", .server_type = "CUSTOM"});
    struct Case {
        ConnectionRow connection;
        std::string secret;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{.slug = "http", .transport_type = "STREAMABLE_HTTP", .url = std::nullopt}, "none",
         "docs-http: URLが未設定です"},
        {{.slug = "sse", .transport_type = "SSE", .url = std::nullopt}, "none", "docs-sse: URLが未設定です"},
        {{.slug = "cmd", .transport_type = "STDIO", .url = std::nullopt}, "none",
         "docs-cmd: STDIO commandが未設定です"},
        {{.slug = "obj", .transport_type = "STDIO", .command = "run", .args = R"({"a":1})"}, "none",
         "docs-obj: argsが不正です: invalid type: expected an array of strings, found an object"},
        {{.slug = "num", .transport_type = "STDIO", .command = "run", .args = R"(["a",1])"}, "none",
         "docs-num: argsが不正です: invalid type for element 1: expected a string, found an integer"},
        {{.slug = "lower", .transport_type = "stdio", .command = "run"}, "none",
         "docs-lower: 未対応のtransportTypeです: stdio"},
        {{.slug = "ws", .transport_type = "WEBSOCKET"}, "none", "docs-ws: 未対応のtransportTypeです: WEBSOCKET"},
        {{.slug = "pending"}, "pending-secure", "資格情報が未確定の状態です"},
        {{.slug = "object"}, R"({"token":"t"})", "資格情報参照が不正です"},
        {{.slug = "missing"}, "secure:mcp:mcp-secret-{id}", "暗号化SQLiteに保存済み資格情報がありません"},
        // Columns that cannot be read as their type.
        {{.slug = "blobargs", .transport_type = "STDIO", .command = "run", .args = "x'00'"}, "none",
         "Invalid column type Blob at index: 4, name: args"},
    };
    // A key, so that references get as far as the secure store.
    ASSERT_TRUE(credential_store::set_master_key(keys_, MasterKey::generate()));
    for (const Case& c : cases) {
        run("SAVEPOINT s");
        const std::int64_t secret = add_secret(c.secret);
        std::string expected_secret = c.secret;
        // The reference needs the secret's own id, which is known only after insertion, so an
        // update replaces the "{id}" placeholder. The reference then points at an entry that was
        // never stored.
        if (const auto at = expected_secret.find("{id}"); at != std::string::npos) {
            run("UPDATE mcp_secret SET credentials='secure:mcp:mcp-secret-" + std::to_string(secret) +
                "' WHERE id=" + std::to_string(secret));
        }
        ConnectionRow row = c.connection;
        row.server_id = server;
        row.secret_id = secret;
        // add_connection takes args as text. The blob case therefore inserts "[]" and then
        // overwrites the column with a raw blob, leaving a row whose args read as Blob.
        const bool blob_args = row.args == "x'00'";
        if (blob_args) row.args = "[]";
        const std::int64_t id = add_connection(row);
        if (blob_args) run("UPDATE mcp_connection SET args=x'00' WHERE id=" + std::to_string(id));
        EXPECT_EQ(build_error(), c.expected) << c.connection.slug;
        run("ROLLBACK TO s; RELEASE s;");
    }
    // Unparsable args give a parser message whose wording is not pinned, so only the prefix and a
    // non-empty detail after it are checked.
    const std::string unparsable = [&] {
        run("SAVEPOINT s");
        add_connection({.server_id = server, .secret_id = add_secret("none"), .slug = "bad", .transport_type = "STDIO",
                        .command = "run", .args = "[\"a\""});
        std::string error = build_error();
        run("ROLLBACK TO s; RELEASE s;");
        return error;
    }();
    EXPECT_TRUE(unparsable.starts_with("docs-bad: argsが不正です: ")) << unparsable;
    EXPECT_GT(unparsable.size(), std::string("docs-bad: argsが不正です: ").size());

    // A vector that is not a BLOB fails the build; one row failing fails everything.
    const std::int64_t ok = add_connection({.server_id = server, .secret_id = add_secret("none"), .slug = "ok"});
    const std::int64_t tool = add_tool({.connection_id = ok, .name = "t", .description = "d"});
    insert("INSERT INTO mcp_tool_embedding_cache(tool_id,model_id,text_version,content_hash,dim,vector,created_at,"
           "updated_at) VALUES(?1,?2,1,'h',1,'text','t','t')",
           tool, kEmbeddingModel);
    EXPECT_EQ(build_error(), "Invalid column type Text at index: 6, name: vector");
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
