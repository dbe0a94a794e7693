/*
 * Tests the catalog listing and the PII-policy sync against a scripted fake manager, checking the
 * paged GET requests they send, the rows they write and the errors they return. The fixture seeds
 * two servers, each behind one connection that is tied to a catalog id and marked distributable,
 * and sets the active profile to organization. Each test scripts replies for the catalogs path,
 * calls list_manager_catalogs or sync_manager_pii_policies, then reads back the recorded requests
 * and the database rows. The last test checks catalog_pii_runtime_effect's mapping from a policy
 * value to an effect directly, without the fixture.
 */
#include "application/manager_sync/cloud/catalog_sync.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::cloud {
namespace {

using common::json::Json;
using infrastructure::sqlite::Connection;
using test::ManagerSession;
using test::Reply;

// Every catalog request is matched against this path, and requests_to still returns requests whose
// target carries a query string after it, which is how targets() sees the cursors.
const std::string kPath = "/api/desktop/v1/catalogs";

// Builds an item the sync accepts, with status "available", no piiPolicy and no
// managerCanonicalCatalogId; tests change single fields of it to get refused or policy-bearing
// items.
Json item(const std::string& id) {
    return Json{{"id", id},
                {"name", id},
                {"description", ""},
                {"status", "available"},
                {"permissions", {{"read", true}, {"write", false}, {"execute", false}}},
                {"transportType", "STDIO"},
                {"authType", "NONE"},
                {"inputFields", Json::array()},
                {"tools", Json::array()},
                {"connectionTemplate", {{"transportType", "STDIO"}, {"args", Json::array()}, {"authType", "NONE"}}}};
}

// The cursor decides whether paging goes on: null ends it, while any string, even "", asks for
// another page; a number or a missing key is a cursor error.
Json page(std::vector<Json> items, Json next) {
    return Json{{"items", std::move(items)}, {"nextCursor", std::move(next)}};
}

class CatalogSync : public ::testing::Test {
protected:
    // The organization profile must be active here, because outside it the sync changes nothing
    // and sends nothing (see the first test).
    void SetUp() override {
        s.set_setting("activeProfile", "organization");
        // Server 20 behind the connection to "cat-a", server 21 behind "cat-b";
        // both connections start distributable.
        run("INSERT INTO mcp_secret(id, credentials, created_at, updated_at) VALUES(2, 'none', 't', 't');"
            "INSERT INTO mcp_server(id, name, slug, server_type, created_at, updated_at) "
            "  VALUES(20, 'A', 'a', 'OFFICIAL', 't', 't'), (21, 'B', 'b', 'OFFICIAL', 't', 't');"
            "INSERT INTO mcp_connection(id, server_id, secret_id, name, slug, manager_catalog_id, "
            "  manager_distribution_allowed, created_at, updated_at) VALUES"
            "  (20, 20, 2, 'A', 'a', 'cat-a', 1, 't', 't'), (21, 21, 2, 'B', 'b', 'cat-b', 1, 't', 't');");
    }
    void run(const std::string& sql) {
        s.db().with_connection([&](Connection& c) { infrastructure::sqlite::testing::exec(c, sql); });
    }
    std::string text(const std::string& sql) {
        return s.db().with_connection(
            [&](Connection& c) { return infrastructure::sqlite::testing::query_text(c, sql); });
    }
    // distributable|canonical id|request policy|response policy of a connection and its server.
    std::string stored(int id) {
        // IFNULL turns a missing canonical id into "-", so the seeded state reads "1|-|OFF|OFF":
        // distributable, no canonical id, and both policies OFF.
        return text("SELECT c.manager_distribution_allowed || '|' || IFNULL(c.manager_canonical_catalog_id, '-') || '|' "
                    "|| s.request_redaction_policy || '|' || s.response_redaction_policy FROM mcp_connection c "
                    "JOIN mcp_server s ON s.id = c.server_id WHERE c.id=" +
                    std::to_string(id));
    }
    // Keeps the method and the full target, query included, so tests can check both the order of
    // pages and how each cursor was encoded.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : s.manager.requests_to(kPath)) out.push_back(r.method + " " + r.target);
        return out;
    }

    ManagerSession s;
};

// The profile is checked both as "personal" and as absent; neither gives a change or any request
// to the manager.
TEST_F(CatalogSync, DoesNothingOutsideTheOrganisationProfile) {
    s.set_setting("activeProfile", "personal");
    EXPECT_EQ(sync_manager_pii_policies(s.app), 0u);
    ASSERT_TRUE(s.db().delete_setting("activeProfile"));
    EXPECT_EQ(sync_manager_pii_policies(s.app), 0u);
    EXPECT_EQ(s.manager.request_count(), 0u);
}

// The first page's cursor "a b/c" is sent percent-encoded as a%20b%2Fc. The "" cursor on page two
// still fetches a third page with an empty cursor=, and the empty middle page adds nothing, so two
// items are listed.
TEST_F(CatalogSync, PagesThroughThreePagesThenStoresBothLists) {
    Json a = item("cat-a");
    a["managerCanonicalCatalogId"] = "canon-a";
    a["piiPolicy"] = {{"request", "DETECT"}, {"response", "OFF"}};
    s.manager.script("GET", kPath,
                     {Reply::json(200, page({item("cat-x")}, "a b/c")), Reply::json(200, page({}, "")),
                      Reply::json(200, page({a}, nullptr))});
    auto listed = list_manager_catalogs(s.app);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0]["id"], "cat-x");
    // Listed items are tagged with source "manager", which the scripted reply does not contain.
    EXPECT_EQ((*listed)[1]["source"], "manager");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/desktop/v1/catalogs?limit=200",
                                                   "GET /api/desktop/v1/catalogs?limit=200&cursor=a%20b%2Fc",
                                                   "GET /api/desktop/v1/catalogs?limit=200&cursor="}));

    // The recorded requests are cleared and a fresh script is set, so targets() sees only the
    // sync's own three requests.
    s.manager.clear_requests();
    s.manager.script("GET", kPath,
                     {Reply::json(200, page({item("cat-x")}, "abc")), Reply::json(200, page({}, "def")),
                      Reply::json(200, page({a}, nullptr))});
    auto count = sync_manager_pii_policies(s.app);
    ASSERT_TRUE(count) << count.error();
    // cat-b is no longer listed (1), cat-a gains its canonical id (1), server 20's policies (1).
    EXPECT_EQ(*count, 3u);
    // The item's "DETECT" request policy is stored as DETECT_ONLY, and its canonical id is copied
    // onto connection 20.
    EXPECT_EQ(stored(20), "1|canon-a|DETECT_ONLY|OFF");
    // cat-b is no longer listed, so connection 21 loses its distributable flag while its server's
    // policies stay OFF.
    EXPECT_EQ(stored(21), "0|-|OFF|OFF");
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/desktop/v1/catalogs?limit=200",
                                                   "GET /api/desktop/v1/catalogs?limit=200&cursor=abc",
                                                   "GET /api/desktop/v1/catalogs?limit=200&cursor=def"}));
    // The request carries the session's access token as a Bearer token.
    EXPECT_EQ(s.manager.requests_to(kPath)[0].header("Authorization"),
              "Bearer " + std::string(ManagerSession::kAccessToken));
}

// An item with no piiPolicy sets MASK in both directions on its server, and the unlisted cat-a
// withdraws connection 20: two changes in all.
TEST_F(CatalogSync, AnItemWithoutPolicyIsMaskedBothWays) {
    s.manager.answer("GET", kPath, Reply::json(200, page({item("cat-b")}, nullptr)));
    auto count = sync_manager_pii_policies(s.app);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 2u);  // cat-a withdrawn, server 21 updated
    EXPECT_EQ(stored(21), "1|-|MASK|MASK");
    EXPECT_EQ(stored(20), "0|-|OFF|OFF");
}

// Every case must fail and leave both rows exactly as seeded, so all pages are checked before
// anything is written. The request counts show where it stops: 1 on a bad first page, 3 for a
// refused item on page three, and 50 when the cursor never ends. The item case fails on its
// wrong-typed tools rather than on its bad cursor, so items are checked before nextCursor.
TEST_F(CatalogSync, BadCatalogsStoreNothing) {
    Json refused = item("cat-b");
    refused["status"] = "gone";
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::string error;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"not JSON", {Reply::text(200, "<html>")}, "管理サーバーのカタログ応答が不正です", 1},
        {"empty body", {Reply::empty(200)}, "管理サーバーのカタログ応答が不正です", 1},
        {"an array", {Reply::json(200, Json::array())}, "管理サーバーのカタログ応答が不正です", 1},
        {"items not an array", {Reply::json(200, {{"items", Json::object()}, {"nextCursor", nullptr}})},
         "管理サーバーのカタログ応答が不正です", 1},
        {"nextCursor missing", {Reply::json(200, {{"items", {item("cat-a")}}})},
         "管理サーバーカタログ応答のnextCursorが不正です", 1},
        {"nextCursor a number", {Reply::json(200, page({item("cat-a")}, 5))},
         "管理サーバーカタログ応答のnextCursorが不正です", 1},
        {"item with wrong types before a bad cursor",
         {Reply::json(200, page({[] { Json j = item("cat-a"); j["tools"] = "none"; return j; }()}, 5))},
         "カタログ応答が不正です", 1},
        {"refused item on the third page",
         {Reply::json(200, page({item("cat-a")}, "p2")), Reply::json(200, page({item("cat-b")}, "p3")),
          Reply::json(200, page({refused}, nullptr))},
         "カタログ応答が不正です", 3},
        {"a cursor that repeats for ever", {Reply::json(200, page({item("cat-a")}, "same"))},
         "カタログのページ数が上限を超えました", 50},
        {"503", {Reply::empty(503)}, "管理サーバーへのリクエストに失敗しました（503）", 1},
        {"401", {Reply::empty(401)}, "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.manager.clear_requests();
        s.manager.script("GET", kPath, c.replies);
        // Whatever the failing sync writes to stderr is caught and dropped so it does not clutter
        // the test output.
        testing::internal::CaptureStderr();
        auto count = sync_manager_pii_policies(s.app);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error(), c.error);
        EXPECT_EQ(s.manager.requests_to(kPath).size(), c.requests);
        EXPECT_EQ(stored(20), "1|-|OFF|OFF");
        EXPECT_EQ(stored(21), "1|-|OFF|OFF");
    }
}

// With 49 "more" pages and a final page with a null cursor, exactly 50 requests succeed; together
// with the repeating-cursor case, this pins the page limit at 50, inclusive.
TEST_F(CatalogSync, TheFiftiethPageMayEndTheCatalog) {
    std::vector<Reply> replies(49, Reply::json(200, page({}, "more")));
    replies.push_back(Reply::json(200, page({item("cat-a")}, nullptr)));
    s.manager.script("GET", kPath, replies);
    auto listed = list_manager_catalogs(s.app);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(s.manager.request_count(), 50u);
}

// A missing policy, a null or non-object policy, a missing direction key, or a non-string value
// all give MASK. "OFF", "MASK" and "BLOCK" pass through unchanged, and "DETECT" becomes
// "DETECT_ONLY". Any other string, including "DETECT_ONLY" itself, "off" and "", is an error that
// names the direction.
TEST(CatalogPiiEffect, Mapping) {
    struct Case {
        std::optional<Json> policy;
        std::string direction;
        std::string effect;  // or the error
        bool ok;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "request", "MASK", true},
        {Json(nullptr), "request", "MASK", true},
        {Json("OFF"), "request", "MASK", true},
        {Json::object(), "response", "MASK", true},
        {Json{{"request", 1}}, "request", "MASK", true},
        {Json{{"request", "OFF"}}, "request", "OFF", true},
        {Json{{"request", "MASK"}}, "request", "MASK", true},
        {Json{{"response", "BLOCK"}}, "response", "BLOCK", true},
        {Json{{"response", "DETECT"}}, "response", "DETECT_ONLY", true},
        {Json{{"request", "DETECT_ONLY"}}, "request", "piiPolicy.requestが不正です", false},
        {Json{{"response", "off"}}, "response", "piiPolicy.responseが不正です", false},
        {Json{{"response", ""}}, "response", "piiPolicy.responseが不正です", false},
    };
    for (const auto& c : cases) {
        // An absent policy is passed as a null pointer, which stands for an item with no piiPolicy
        // field.
        auto effect = catalog_pii_runtime_effect(c.policy ? &*c.policy : nullptr, c.direction);
        ASSERT_EQ(effect.has_value(), c.ok) << c.effect;
        // The case's effect field holds the expected value on success and the expected error text
        // on failure.
        EXPECT_EQ(c.ok ? *effect : effect.error(), c.effect);
    }
}

}  // namespace
}  // namespace halvix::application::manager_sync::cloud
