// The tool-search warm-up against a fake public API that records every request:
// what is sent, the checks of the reply, what is stored, coalescing of
// warm-ups for one server, and a lost session.
#include "application/desktop_runtime/tool_search.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "application/handle/background_tasks.hpp"
#include "common/json.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/embedding_cache.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::desktop_runtime::tool_search {
namespace {

using common::json::Json;
using infrastructure::sqlite::Connection;
using infrastructure::sqlite::kEmbeddingModel;
using infrastructure::sqlite::kEmbeddingTextVersion;
using test::FakeManager;
using test::Reply;

// Every warm-up request in these tests is a POST to this path on the fake manager. Both answer and
// requests_to key on this same path.
constexpr std::string_view kPath = "/v1/tool-search/embeddings";

// Builds one warm-up setup per test: a fresh manager session (signed in unless false is passed), a
// shared ToolSearchState and the WarmOptions that warm_server and start_warm read. Nothing is
// shared between fixtures, so each case starts with an empty cache and no recorded requests.
class WarmFixture {
public:
    explicit WarmFixture(bool signed_in = true) : s(signed_in) {
        // The options hold the same state object that the assertions read through is_warming, so a
        // warm-up's in-flight mark is visible to the test.
        options.state = state;
        // The API base points at the fake manager so every request reaches it; the last test
        // clears this to fall back to the app configuration.
        options.api_base = s.manager.url();
        // The hooks are emptied first so that only the refresh hook below is set.
        options.hooks = {};
        // The hook does no refresh. It only counts calls and reports success. The tests show one
        // call per warm-up that ends with nothing missing (1 after a first fill, 2 after a second,
        // already cached warm-up) and none after a rejected reply.
        options.hooks.refresh_mcp_http_runtime_async = [this](const handle::AppHandle&) -> std::expected<void, std::string> {
            ++refreshes;
            return {};
        };
    }

    // A server with dynamic search and one connection holding the named tools.
    std::int64_t add_server(const std::string& slug, const std::vector<std::pair<std::string, std::string>>& tools) {
        // The inserts run in one connection callback, so each last_insert_rowid read follows its
        // own insert and links the secret and the connection to the rows just made.
        return s.db().with_connection([&](Connection& c) -> std::int64_t {
            // ?1 fills both name and slug; dynamic_search_enabled is 1 so the server takes part in
            // tool search.
            exec(c,
                 "INSERT INTO mcp_server(name,slug,server_type,is_enabled,dynamic_search_enabled,display_order,"
                 "request_redaction_policy,response_redaction_policy,toon_conversion_enabled,created_at,updated_at) "
                 "VALUES(?1,?1,'OFFICIAL',1,1,0,'OFF','OFF',0,'t0','t0')",
                 slug);
            const std::int64_t server = c.last_insert_rowid();
            exec(c, "INSERT INTO mcp_secret(credentials,needs_reauth,created_at,updated_at) VALUES('{}',0,'t0','t0')");
            const std::int64_t secret = c.last_insert_rowid();
            // The connection's name and slug are the server slug plus "-connection", for example
            // tracker-connection.
            exec(c,
                 "INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,command,args,url,"
                 "auth_type,is_enabled,display_order,manager_distribution_allowed,created_at,updated_at) "
                 "VALUES(?1,?2,?3,?3,'STREAMABLE_HTTP',NULL,'[]','https://mcp.example.com/mcp','NONE',1,0,1,"
                 "'t0','t0')",
                 server, secret, slug + "-connection");
            const std::int64_t connection = c.last_insert_rowid();
            // Tools are inserted in list order with is_allowed 1, so their row ids, the order of
            // texts in the request and ORDER BY tool_id in the first test all follow the given
            // list.
            for (const auto& [name, description] : tools) {
                exec(c,
                     "INSERT INTO mcp_tool(connection_id,name,description,input_schema,is_allowed,created_at,"
                     "updated_at) VALUES(?1,?2,?3,'{}',1,'t0','t0')",
                     connection, name, description);
            }
            return server;
        });
    }

    // Counts the server's tools that have no cache entry for the current embedding model and text
    // version: a fresh server with three tools gives 3, a fully warmed one gives 0.
    std::size_t misses(std::int64_t server) {
        auto found = s.db().with_connection([&](Connection& c) {
            return infrastructure::sqlite::embedding_cache_misses(c, server, kEmbeddingModel, kEmbeddingTextVersion);
        });
        // A lookup error is reported as a test failure and then counts as 0 misses.
        EXPECT_TRUE(found) << (found ? "" : found.error());
        return found ? found->size() : 0;
    }

    // Reads the setting the warm-up writes its last failure to; std::nullopt means a later warm-up
    // cleared it.
    std::optional<std::string> last_error() { return s.setting(kLastWarmErrorSetting); }

    test::ManagerSession s;
    std::shared_ptr<ToolSearchState> state = std::make_shared<ToolSearchState>();
    WarmOptions options;
    // Atomic because start_warm runs warm-ups as background tasks, which may call the refresh hook
    // from other threads.
    std::atomic<int> refreshes{0};

private:
    // Runs one statement with bound arguments. ASSERT_TRUE in this helper fails the test but
    // returns only from the helper, so the caller goes on to its next statement.
    template <typename... Args>
    static void exec(Connection& c, const std::string& sql, const Args&... args) {
        auto done = c.execute(sql, args...);
        ASSERT_TRUE(done) << sql << ": " << (done ? "" : done.error());
    }
};

// Each inner list becomes one vector, so vectors({{1}, {2}, {3}}) is three one-element vectors.
Json vectors(std::initializer_list<Json> elements) { return Json(elements); }

// A reply that names the requested model, so only the embeddings decide whether the checks pass.
Json reply_body(Json embeddings) { return Json{{"model", kEmbeddingModel}, {"embeddings", std::move(embeddings)}}; }

// The double space in the first description lets the first test show that a run of spaces becomes
// one space in the sent text.
const std::vector<std::pair<std::string, std::string>> kThreeTools = {
    {"search_issues", "Search  the issues"}, {"create_issue", "Create an issue"}, {"close_issue", "Close it"}};

TEST(ToolSearchWarm, SendsTheMissingTextsAndStoresTheirVectors) {
    WarmFixture f;
    const auto server = f.add_server("tracker", kThreeTools);
    // A stale failure is stored first so the test can see a successful warm-up clear it.
    f.s.set_setting(kLastWarmErrorSetting, "an older failure");
    f.s.manager.answer("POST", std::string(kPath),
                       Reply::json(200, reply_body(vectors({{0.5, 1}, {0.25, -1}, {1e-3, 0}}))));

    warm_server(f.s.app, server, f.options);

    const auto requests = f.s.manager.requests_to(kPath);
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(test::ManagerSession::kAccessToken));
    // Members in key order; the texts in the order of the tool rows.
    EXPECT_EQ(requests[0].body,
              R"({"model":"text-embedding-3-small","texts":["search_issues Search the issues",)"
              R"("create_issue Create an issue","close_issue Close it"]})");
    // All three tools now have a cached vector, the failure setting is gone, the refresh hook ran
    // once and the server is no longer marked as warming.
    EXPECT_EQ(f.misses(server), 0U);
    EXPECT_EQ(f.last_error(), std::nullopt);
    EXPECT_EQ(f.refreshes, 1);
    EXPECT_FALSE(f.state->is_warming(server));

    // The stored vectors are the numbers rounded to 32-bit floats.
    const auto stored = f.s.db().with_connection([](Connection& c) {
        // Rows come back in tool order, so stored[0] belongs to search_issues and stored[2]
        // belongs to close_issue.
        auto stmt = c.prepare("SELECT dim, vector FROM mcp_tool_embedding_cache ORDER BY tool_id");
        std::vector<std::vector<float>> out;
        while (stmt && *stmt->step()) {
            out.push_back(infrastructure::sqlite::decode_embedding_vector(stmt->column_blob(1)));
        }
        return out;
    });
    ASSERT_EQ(stored.size(), 3U);
    // 0.5 and 1 are exact in float, so they compare equal.
    EXPECT_EQ(stored[0], (std::vector<float>{0.5F, 1.0F}));
    // 1e-3 has no exact float form; the stored value equals the double cast to float, not the
    // double itself.
    EXPECT_EQ(stored[2], (std::vector<float>{static_cast<float>(1e-3), 0.0F}));
}

TEST(ToolSearchWarm, AServerWhoseToolsAreCachedSendsNothing) {
    WarmFixture f;
    const auto server = f.add_server("tracker", kThreeTools);
    // This first warm-up fills the cache for all three tools.
    f.s.manager.answer("POST", std::string(kPath), Reply::json(200, reply_body(vectors({{1}, {2}, {3}}))));
    warm_server(f.s.app, server, f.options);
    ASSERT_EQ(f.s.manager.request_count(), 1U);
    // Set after the first warm-up so the second one has an error to clear even though it sends
    // nothing.
    f.s.set_setting(kLastWarmErrorSetting, "an older failure");

    warm_server(f.s.app, server, f.options);

    // No second request goes out because nothing is missing, yet the error is cleared and the
    // refresh hook runs again.
    EXPECT_EQ(f.s.manager.request_count(), 1U);
    EXPECT_EQ(f.last_error(), std::nullopt);
    EXPECT_EQ(f.refreshes, 2);
}

// One rejected reply: a trace label, the HTTP status and body the fake returns, and the exact text
// expected in the failure setting.
struct ReplyCase {
    const char* name;
    std::uint16_t status;
    Json body;
    std::string error;
};

TEST(ToolSearchWarm, RepliesThatFailTheChecksStoreNothingAndRecordTheirText) {
    const Json three = vectors({{1}, {2}, {3}});
    // Every case has three tools, so three vectors is the only valid count. A usable error text is
    // stored trimmed, while a missing error field or one holding markup yields the generic text
    // with the status. 1e39 fits a double but lies beyond the float range, so it is rejected.
    const std::vector<ReplyCase> cases = {
        {"500 with a usable error text", 500, Json{{"error", "  埋め込みサービスが混雑しています  "}},
         "埋め込みサービスが混雑しています"},
        {"500 without an error text", 500, Json{{"message", "busy"}}, "Halvix Cloud APIへのリクエストに失敗しました（500）"},
        {"429 with an error text holding markup", 429, Json{{"error", "<b>slow down</b>"}},
         "Halvix Cloud APIへのリクエストに失敗しました（429）"},
        {"model missing", 200, Json{{"embeddings", three}}, "embedding APIのmodelが不正です"},
        {"model not a text", 200, Json{{"model", 3}, {"embeddings", three}}, "embedding APIのmodelが不正です"},
        {"another model", 200, Json{{"model", "text-embedding-3-large"}, {"embeddings", three}},
         "embedding APIのmodelが要求と一致しません"},
        {"embeddings missing", 200, Json{{"model", kEmbeddingModel}}, "embedding APIのembeddingsが不正です"},
        {"embeddings an object", 200, reply_body(Json::object()), "embedding APIのembeddingsが不正です"},
        {"two vectors for three texts", 200, reply_body(vectors({{1}, {2}})), "embedding APIの件数が要求と一致しません"},
        {"four vectors for three texts", 200, reply_body(vectors({{1}, {2}, {3}, {4}})),
         "embedding APIの件数が要求と一致しません"},
        {"a vector that is a number", 200, reply_body(Json::array({Json::array({1}), 2, Json::array({3})})),
         "embedding vectorが配列ではありません"},
        {"finite as a double, infinite as a float", 200, reply_body(vectors({{1}, {1e39}, {3}})),
         "embedding vectorに無効な値があります"},
        {"a text element", 200, reply_body(Json::array({Json::array({1}), Json::array({"0.5"}), Json::array({3})})),
         "embedding vectorに無効な値があります"},
        {"a boolean element", 200, reply_body(Json::array({Json::array({true}), Json::array({1}), Json::array({3})})),
         "embedding vectorに無効な値があります"},
        {"zeros", 200, reply_body(vectors({{1}, {0, 0.0}, {3}})), "embedding vectorが空またはゼロです"},
        {"an empty vector", 200, reply_body(Json::array({Json::array({1}), Json::array(), Json::array({3})})),
         "embedding vectorが空またはゼロです"},
        {"the first fault wins", 200, reply_body(Json::array({Json::array(), Json::array({"x"}), 4})),
         "embedding vectorが空またはゼロです"},
    };
    // A fresh fixture per case keeps the request count at one and all three tools missing after
    // each rejection.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WarmFixture f;
        const auto server = f.add_server("tracker", kThreeTools);
        f.s.manager.answer("POST", std::string(kPath), Reply::json(c.status, c.body));

        warm_server(f.s.app, server, f.options);

        EXPECT_EQ(f.s.manager.request_count(), 1U);
        EXPECT_EQ(f.last_error(), c.error);
        // A rejected reply stores no vector at all, even when only one of the three vectors is
        // faulty.
        EXPECT_EQ(f.misses(server), 3U);
        EXPECT_EQ(f.refreshes, 0);
        EXPECT_FALSE(f.state->is_warming(server));
    }
}

TEST(ToolSearchWarm, NobodySignedInRecordsAuthRequiredWithoutARequest) {
    // false gives a session with nobody signed in.
    WarmFixture f(false);
    const auto server = f.add_server("tracker", kThreeTools);

    warm_server(f.s.app, server, f.options);

    // Without a session no request is made; the AUTH_REQUIRED text is recorded, the expiry event
    // is emitted once and no refresh runs.
    EXPECT_EQ(f.s.manager.request_count(), 0U);
    EXPECT_EQ(f.last_error(), "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。");
    EXPECT_EQ(f.s.event_count("auth-session-expired"), 1U);
    EXPECT_EQ(f.refreshes, 0);
}

TEST(ToolSearchWarm, A401EndsTheSessionNoticeOnceAndRecordsAuthRequired) {
    WarmFixture f;
    const auto server = f.add_server("tracker", kThreeTools);
    f.s.manager.answer("POST", std::string(kPath), Reply::json(401, Json{{"error", "expired"}}));

    warm_server(f.s.app, server, f.options);
    warm_server(f.s.app, server, f.options);

    // Both warm-ups send a request and get the 401, but the expiry event is counted only once
    // across the two.
    EXPECT_EQ(f.s.manager.request_count(), 2U);
    EXPECT_EQ(f.last_error(), "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。");
    EXPECT_EQ(f.s.event_count("auth-session-expired"), 1U);
}

TEST(ToolSearchWarm, ALaterSuccessOfAnotherServerClearsTheRecordedFailure) {
    WarmFixture f;
    const auto failing = f.add_server("tracker", kThreeTools);
    // A server with no tools has nothing to miss, so its warm-up succeeds without a request.
    const auto cached = f.add_server("empty", {});
    // Any POST to the path gets a 502 with an empty object, so the recorded text is the generic
    // one carrying the status.
    f.s.manager.answer("POST", std::string(kPath), Reply::json(502, Json::object()));
    warm_server(f.s.app, failing, f.options);
    EXPECT_EQ(f.last_error(), "Halvix Cloud APIへのリクエストに失敗しました（502）");

    warm_server(f.s.app, cached, f.options);

    // One failure setting serves all servers: the empty server's success clears the tracker's 502
    // text.
    EXPECT_EQ(f.last_error(), std::nullopt);
    EXPECT_EQ(f.s.manager.request_count(), 1U);
}

TEST(ToolSearchStart, WarmUpsOfOneServerCoalesceAndOtherServersRunBeside) {
    WarmFixture f;
    const auto first = f.add_server("tracker", kThreeTools);
    const auto second = f.add_server("wiki", {{"read_page", "Read a page"}});
    // held keeps the reply back until release_held, so requests stay in flight while the test
    // starts more warm-ups.
    f.s.manager.script("POST", std::string(kPath),
                       {FakeManager::held(Reply::json(200, reply_body(vectors({{1}, {2}, {3}}))))});

    start_warm(f.s.app, first, f.options);
    // Waits until the first server's request is held, so the server is certainly marked as
    // warming.
    ASSERT_TRUE(f.s.manager.wait_for_held(1));
    EXPECT_TRUE(f.state->is_warming(first));
    // These two starts find the first server already warming and start no new request.
    start_warm(f.s.app, first, f.options);
    start_warm(f.s.app, first, f.options);
    // Another server's warm-up does not wait for the first one.
    start_warm(f.s.app, second, f.options);
    // A second held request can only come from the other server, which shows that it runs beside
    // the first.
    ASSERT_TRUE(f.s.manager.wait_for_held(2));
    f.s.manager.release_held();
    // Waits for both background warm-ups to end before the counts and the cache are checked.
    ASSERT_TRUE(f.s.app.tasks->wait_idle(std::chrono::seconds(60)));

    // Two requests: one per server (the second server's reply had the wrong
    // count for its one text, so only the first server's vectors are stored).
    EXPECT_EQ(f.s.manager.request_count(), 2U);
    EXPECT_EQ(f.misses(first), 0U);
    // The warming mark is dropped when a warm-up ends, whether its reply was stored or rejected.
    EXPECT_FALSE(f.state->is_warming(first));
    EXPECT_FALSE(f.state->is_warming(second));

    // Once it ended, the server can be warmed again.
    f.s.manager.answer("POST", std::string(kPath), Reply::json(200, reply_body(vectors({{7}}))));
    start_warm(f.s.app, second, f.options);
    ASSERT_TRUE(f.s.app.tasks->wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(f.s.manager.request_count(), 3U);
    EXPECT_EQ(f.misses(second), 0U);
    // This success clears the failure that the rejected reply recorded.
    EXPECT_EQ(f.last_error(), std::nullopt);
}

TEST(ToolSearchWarm, WithoutAnInjectedBaseThePublicApiBaseOfTheConfigurationIsUsed) {
    WarmFixture f;
    const auto server = f.add_server("wiki", {{"read_page", "Read a page"}});
    f.s.manager.answer("POST", std::string(kPath), Reply::json(200, reply_body(vectors({{7}}))));
    // compiled_in gives the built-in configuration; only its public API base is pointed at the
    // fake manager.
    auto config = handle::app_config::compiled_in();
    config.public_api_base = f.s.manager.url();
    f.s.app.config = std::make_shared<const handle::app_config::AppConfig>(std::move(config));
    // With no API base in the options, the configuration's public_api_base is used.
    f.options.api_base.reset();

    warm_server(f.s.app, server, f.options);

    // The request reached the fake manager, so the configured base was the one used.
    EXPECT_EQ(f.s.manager.requests_to(kPath).size(), 1U);
    EXPECT_EQ(f.misses(server), 0U);
}

}  // namespace
}  // namespace halvix::application::desktop_runtime::tool_search
