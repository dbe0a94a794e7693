/*
 * Tests how manager policies reach the SQLite tables. PII redaction effects are copied onto
 * servers through their connections' catalog ids, catalog availability sets each linked
 * connection's distribution flag and canonical id, and the dynamic search server ids are listed.
 * The fixture makes two servers: docs, with connections linked to cat-a and cat-b, and files, with
 * one connection linked to cat-c that carries a canonical id. The seeded server and connection
 * have no catalog link. Both apply calls run in a transaction that a failure rolls back in full,
 * and the availability steps run in sequence, so each step starts from the previous one's result.
 */
#include "infrastructure/sqlite/manager_policies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"
#include "infrastructure/sqlite/mcp_fixtures.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;

class ManagerPoliciesTest : public McpDatabaseTest {
protected:
    void SetUp() override {
        McpDatabaseTest::SetUp();
        secret_ = add_secret("none");
        docs_ = add_server({.slug = "docs"});
        files_ = add_server({.slug = "files"});
        docs_a_ = add_connection({.server_id = docs_, .secret_id = secret_, .slug = "a", .catalog_id = "cat-a"});
        docs_b_ = add_connection({.server_id = docs_, .secret_id = secret_, .slug = "b", .catalog_id = "cat-b"});
        files_c_ = add_connection({.server_id = files_, .secret_id = secret_, .slug = "c", .catalog_id = "cat-c",
                                   .canonical_catalog_id = "canon-c"});
    }

    // Reads a server's request policy, response policy and updated_at, joined by slashes.
    std::string server_policies(std::int64_t id) {
        return text("SELECT request_redaction_policy || '/' || response_redaction_policy || '/' || updated_at "
                    "FROM mcp_server WHERE id=" +
                    std::to_string(id));
    }
    // Reads a connection's distribution flag and canonical catalog id, with "-" for NULL.
    std::string distribution(std::int64_t id) {
        return text("SELECT manager_distribution_allowed || '/' || IFNULL(manager_canonical_catalog_id, '-') "
                    "FROM mcp_connection WHERE id=" +
                    std::to_string(id));
    }

    std::int64_t secret_ = 0, docs_ = 0, files_ = 0, docs_a_ = 0, docs_b_ = 0, files_c_ = 0;
    // A fixed clock lets the tests compare updated_at exactly.
    common::time::FakeClock clock_{common::time::from_unix_seconds(1'767'225'600)};
};

TEST_F(ManagerPoliciesTest, PiiCountsEveryListedPairAndStoresEffectsUnchanged) {
    const std::vector<ManagerPiiPolicy> policies = {
        {"cat-c", "MASK", "DETECT_ONLY"},
        {"unknown", "BLOCK", "BLOCK"},
    };
    // Applying the same list twice counts 1 each time, so the count is of matched server and
    // catalog pairs, not of values that changed. The unknown catalog id matches nothing.
    for (int round = 0; round < 2; ++round) {
        auto count = fresh_.held(apply_manager_pii_policies, policies, clock_);
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, 1u) << "round " << round;
    }
    EXPECT_EQ(server_policies(files_), "MASK/DETECT_ONLY/2026-01-01T00:00:00+00:00");
    // docs has no connection on cat-c, so it keeps its fixture values.
    EXPECT_EQ(server_policies(docs_), "OFF/OFF/t0");
    // The seeded server has no catalog link and is never touched.
    EXPECT_EQ(server_policies(1).substr(0, 8), "OFF/OFF/");
    EXPECT_NE(server_policies(1), "OFF/OFF/2026-01-01T00:00:00+00:00");

    // Effects are not checked; the later entry for a catalog id wins.
    const std::vector<ManagerPiiPolicy> repeated = {{"cat-c", "MASK", "MASK"}, {"cat-c", "strange", "OFF"}};
    auto count = fresh_.held(apply_manager_pii_policies, repeated, clock_);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
    EXPECT_EQ(server_policies(files_), "strange/OFF/2026-01-01T00:00:00+00:00");
}

TEST_F(ManagerPoliciesTest, PiiUpdatesAServerOncePerLinkedCatalog) {
    const std::vector<ManagerPiiPolicy> policies = {{"cat-a", "MASK", "MASK"}, {"cat-b", "BLOCK", "BLOCK"}};
    auto count = fresh_.held(apply_manager_pii_policies, policies, clock_);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2u);
    const std::string result = server_policies(docs_);
    // Both catalogs map to docs, so which update lands last is not fixed, and either result is
    // accepted.
    EXPECT_TRUE(result == "MASK/MASK/2026-01-01T00:00:00+00:00" || result == "BLOCK/BLOCK/2026-01-01T00:00:00+00:00")
        << result;

    // Two connections of one server linked to the same catalog id make one pair.
    run("UPDATE mcp_connection SET manager_catalog_id='cat-a' WHERE id=" + std::to_string(docs_b_));
    // cat-b is still in the list, but no connection carries it now, so only one pair is left.
    count = fresh_.held(apply_manager_pii_policies, policies, clock_);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
}

TEST_F(ManagerPoliciesTest, EmptyPiiListAnswersWithoutATransaction) {
    // Inside the caller's transaction, where a nested BEGIN would fail.
    auto locked = db().lock();
    ASSERT_TRUE(locked->execute_batch("BEGIN"));
    auto count = apply_manager_pii_policies(locked.connection(), {}, clock_);
    // ROLLBACK runs before the count is checked, so the transaction is closed even when the
    // assertions fail.
    ASSERT_TRUE(locked->execute_batch("ROLLBACK"));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0u);
}

TEST_F(ManagerPoliciesTest, PiiFailureRollsBackEveryUpdate) {
    // The trigger aborts any update of the files server, so the call fails. docs, whose updates
    // may already have run, must read as it did before.
    run("CREATE TRIGGER refuse_files BEFORE UPDATE ON mcp_server WHEN OLD.slug='files' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const std::vector<ManagerPiiPolicy> policies = {
        {"cat-a", "MASK", "MASK"}, {"cat-b", "MASK", "MASK"}, {"cat-c", "MASK", "MASK"}};
    auto count = fresh_.held(apply_manager_pii_policies, policies, clock_);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "refused by test");
    EXPECT_EQ(server_policies(docs_), "OFF/OFF/t0");
}

TEST_F(ManagerPoliciesTest, AvailabilityCountsOnlyRealChanges) {
    struct Step {
        const char* label;
        std::vector<ManagerCatalogAvailability> entries;
        std::size_t expected_count;
        std::string a, b, c;
    };
    // The steps share one database and run in order. The count is of connections whose flag or
    // canonical id actually changed. A connection whose catalog id is missing from the list is
    // withdrawn, and an entry with no canonical id keeps the stored one.
    const std::vector<Step> steps = {
        {"all listed, nothing changes", {{"cat-a", {}}, {"cat-b", {}}, {"cat-c", {}}}, 0, "1/-", "1/-", "1/canon-c"},
        {"empty list withdraws every linked connection", {}, 3, "0/-", "0/-", "0/canon-c"},
        {"the same again", {}, 0, "0/-", "0/-", "0/canon-c"},
        {"listed again, a canonical id kept", {{"cat-a", {}}, {"cat-c", {}}}, 2, "1/-", "0/-", "1/canon-c"},
        {"a new canonical id counts", {{"cat-a", {}}, {"cat-c", "canon-new"}}, 1, "1/-", "0/-", "1/canon-new"},
        {"the same canonical id does not", {{"cat-a", {}}, {"cat-c", "canon-new"}}, 0, "1/-", "0/-", "1/canon-new"},
        {"the later entry wins",
         {{"cat-b", "canon-1"}, {"cat-b", "canon-2"}, {"cat-a", {}}, {"cat-c", {}}},
         1,
         "1/-",
         "1/canon-2",
         "1/canon-new"},
    };
    for (const Step& step : steps) {
        auto count = fresh_.held(apply_manager_catalog_availability, step.entries);
        ASSERT_TRUE(count) << step.label << ": " << count.error();
        EXPECT_EQ(*count, step.expected_count) << step.label;
        EXPECT_EQ(distribution(docs_a_), step.a) << step.label;
        EXPECT_EQ(distribution(docs_b_), step.b) << step.label;
        EXPECT_EQ(distribution(files_c_), step.c) << step.label;
        // The seeded connection has no catalog id and stays distributable.
        EXPECT_EQ(distribution(1), "1/-") << step.label;
    }
    // Only the two manager columns change; the connection's own timestamp stays.
    EXPECT_EQ(text("SELECT group_concat(updated_at) FROM mcp_connection WHERE manager_catalog_id IS NOT NULL"),
              "t0,t0,t0");
}

TEST_F(ManagerPoliciesTest, AvailabilityFailureRollsBack) {
    run("CREATE TRIGGER refuse_c BEFORE UPDATE ON mcp_connection WHEN OLD.slug='c' "
        "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    // An empty list would withdraw all three linked connections. The trigger refuses c, and a and
    // b must still be distributable afterwards.
    auto count = fresh_.held(apply_manager_catalog_availability, std::vector<ManagerCatalogAvailability>{});
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error(), "refused by test");
    EXPECT_EQ(distribution(docs_a_), "1/-");
    EXPECT_EQ(distribution(docs_b_), "1/-");
}

TEST_F(ManagerPoliciesTest, DynamicSearchServersEnabledAndAscending) {
    // The disabled server is left out even though its flag is set, and the ids come back in
    // ascending order.
    const std::int64_t on = add_server({.slug = "on", .dynamic_search_enabled = 1});
    add_server({.slug = "off-but-searching", .is_enabled = 0, .dynamic_search_enabled = 1});
    run("UPDATE mcp_server SET dynamic_search_enabled=1 WHERE id=" + std::to_string(docs_));
    auto ids = fresh_.held(dynamic_search_server_ids);
    ASSERT_TRUE(ids) << ids.error();
    // The seeded server searches dynamically.
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, docs_, on}));
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
