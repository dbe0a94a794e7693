/*
 * Tests the audit upload path of the SQLite store: choosing a batch of an owner's unsent audit
 * rows, building the JSON payload sent for them, recording each upload outcome on those rows, and
 * deleting unsent rows that belong to someone other than the signed-in owner. Each test seeds
 * audit_log through the AuditStoreTest fixture's insert and run helpers. It then calls a store
 * function through fresh_.held, passing the fixture's clock where a time is needed, and reads the
 * rows back as text. The select helper also checks that each payload record lines up with its id,
 * and state renders a row's sync columns so one expected string shows every change.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/audit_fixtures.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using common::json::Json;
using Ids = std::vector<std::int64_t>;

// The organisation part is set only so that SelectionOfBatches can show that batch selection
// matches on issuer and subject and ignores it.
const AuditOwner kOwner{kIssuer, kSubject, "acme"};

class AuditUploadTest : public AuditStoreTest {
protected:
    // Returns the ids of the batch chosen for owner, or an empty list after recording a test
    // failure when the query errs. Leaving since as nullopt applies no tried-at filter, as the
    // cases in SelectionOfBatches show.
    Ids select(const AuditOwner& owner, std::int64_t limit, std::optional<std::string_view> since = std::nullopt) {
        auto batch = fresh_.held(pending_audit_sync_batch_since, owner, limit, since);
        EXPECT_TRUE(batch.has_value()) << batch.error();
        if (!batch) return {};
        const Json& logs = batch->payload.at("logs");
        // The payload's logs array and the id list must match one for one. The loop checks each
        // record's sourceAuditLogId against the id at the same position and stops at the shorter
        // list, so a size mismatch is reported rather than read out of range.
        EXPECT_EQ(logs.size(), batch->ids.size());
        for (std::size_t i = 0; i < batch->ids.size() && i < logs.size(); ++i) {
            EXPECT_EQ(logs[i].at("sourceAuditLogId"), batch->ids[i]);
        }
        return batch->ids;
    }
    // status|retry_count|synced_at|last_sync_tried_at of a row.
    std::string state(std::int64_t id) {
        // quote() prints NULL bare and a text value in single quotes, so an unset timestamp reads
        // NULL and a set one reads quoted in the expected strings.
        return text("SELECT sync_status || '|' || retry_count || '|' || quote(synced_at) || '|' || "
                    "quote(last_sync_tried_at) FROM audit_log WHERE id=" +
                    std::to_string(id));
    }
};

TEST_F(AuditUploadTest, SelectionOfBatches) {
    const std::string t0 = "2026-01-01T09:00:00+00:00";
    const std::string t1 = "2026-01-01T09:00:00.250+00:00";
    const std::string t2 = "2026-01-01T09:30:00+00:00";
    const std::string t3 = "2026-01-02T00:00:00+00:00";
    // Rows 1, 2, 3, 8 and 10 belong to kOwner and are still to send. Row 7 is already SYNCED, row
    // 9 has a retry count of ten, and rows 4, 5, 6 and 11 differ from kOwner in issuer, subject or
    // both, with row 5 having no owner at all. t1 carries a fractional second and sorts after t0.
    const std::vector<Row> rows = {
        {.id = 1, .created_at = t1},
        {.id = 2, .created_at = t0, .status = "FAILED", .retry_count = 3, .tried_at = "2026-01-01T10:00:00+00:00"},
        {.id = 3, .created_at = t1},
        {.id = 4, .created_at = t0, .issuer = "https://other.example", .subject = "user-2"},
        {.id = 5, .created_at = t0, .issuer = std::nullopt, .subject = std::nullopt},
        {.id = 6, .created_at = t0, .subject = "user-2"},
        {.id = 11, .created_at = t0, .issuer = "https://other.example"},
        {.id = 7, .created_at = t2, .status = "SYNCED"},
        {.id = 8, .created_at = t2, .status = "FAILED", .retry_count = 9, .tried_at = "2026-01-01T12:00:00+00:00"},
        {.id = 9, .created_at = t2, .status = "FAILED", .retry_count = 10, .tried_at = "2026-01-01T08:00:00+00:00"},
        {.id = 10, .created_at = t3, .status = "FAILED", .tried_at = "2026-01-01T11:00:00.500+00:00"},
    };
    for (const Row& row : rows) insert(row);

    struct Case {
        const char* name;
        AuditOwner owner;
        std::int64_t limit;
        std::optional<std::string_view> since;
        Ids ids;
    };
    const AuditOwner other_org{kIssuer, kSubject, "another-org"};
    const AuditOwner other{"https://other.example", "user-2", std::nullopt};
    // Traced order: row 2 (t0) comes first, then rows 1 and 3 sharing t1 in id order, then 8 (t2)
    // and 10 (t3). A limit below one still yields one row. With since at 11:00:00, row 8 (tried
    // 12:00) and row 10 (tried 11:00:00.500) drop out, while row 2 (tried 10:00) and the
    // never-tried rows stay. The other owner gets only row 4, not rows 6 or 11, which share just
    // one of issuer and subject. Empty strings match nothing, not even the NULL-owner row 5.
    const std::vector<Case> cases = {
        {"oldest first, equal times by id", kOwner, 100, std::nullopt, {2, 1, 3, 8, 10}},
        {"limit 0 gives one row", kOwner, 0, std::nullopt, {2}},
        {"negative limit gives one row", kOwner, -3, std::nullopt, {2}},
        {"limit 2", kOwner, 2, std::nullopt, {2, 1}},
        {"tried at or after since is left out", kOwner, 100, "2026-01-01T11:00:00+00:00", {2, 1, 3}},
        {"tried exactly at since is left out", kOwner, 100, "2026-01-01T11:00:00.500+00:00", {2, 1, 3}},
        {"tried before since is selected", kOwner, 100, "2026-01-01T12:00:00.001+00:00", {2, 1, 3, 8, 10}},
        {"organisation plays no part", other_org, 100, std::nullopt, {2, 1, 3, 8, 10}},
        {"another owner's rows only", other, 100, std::nullopt, {4}},
        {"nobody's rows", AuditOwner{"", "", std::nullopt}, 100, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(select(c.owner, c.limit, c.since), c.ids);
    }
    // Selecting changes nothing.
    EXPECT_EQ(state(1), "PENDING|0|NULL|NULL");
    EXPECT_EQ(state(2), "FAILED|3|NULL|'2026-01-01T10:00:00+00:00'");
}

TEST_F(AuditUploadTest, AtMostOneHundredRowsPerBatch) {
    // Inserts 105 rows whose created_at runs backwards with the id. Row i is stamped (200 - i)
    // minutes after midnight, so row 105 gets 01:35 and row 1 gets 03:19, which makes the batch
    // order the reverse of id order.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 105) "
        "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at, owner_issuer, owner_subject) "
        "SELECT i, 7, 'create_issue', 1, printf('2026-01-01T%02d:%02d:00+00:00', (200 - i) / 60, (200 - i) % 60), "
        "'https://id.example', 'user-1' FROM n");
    // Limits of 100 and above are capped at 100, so the batch stops at row 6 and rows 5 down to 1
    // wait for a later batch. A limit of 99, below the cap, is honoured as given.
    for (const std::int64_t limit : {100, 101, 500}) {
        const Ids ids = select(kOwner, limit);
        ASSERT_EQ(ids.size(), 100u) << limit;
        EXPECT_EQ(ids.front(), 105);  // the latest id carries the earliest time
        EXPECT_EQ(ids.back(), 6);
    }
    EXPECT_EQ(select(kOwner, 99).size(), 99u);
}

TEST_F(AuditUploadTest, UploadRecords) {
    // Row 1 fills nearly every column with values the payload must clean: a control character
    // after the connection name, a negative duration, a newline in the error summary and a
    // 70-character catalog id. Its PII and detail columns must not appear. The mcp_server row with
    // id -3 gives row 2's negative server_id a matching server row.
    run("INSERT INTO mcp_server(id, name, slug, created_at, updated_at) VALUES(-3, 'Neg', 'neg', 't', 't');"
        "INSERT INTO audit_log(id, server_id, connection_name, client_name, client_version, transport_type, "
        "  tool_name, method, is_success, duration_ms, input_bytes, output_bytes, error_code, error_summary, "
        "  created_at, catalog_id, http_status, owner_issuer, owner_subject, pii_detections, pii_policy, detail) "
        "VALUES(1, 7, 'GitHub' || char(1), 'claude-code', '2.1.0', 'STDIO', 'create_issue', 'tools/call', 0, -5, "
        "  10, 20, 42, 'boom' || char(10) || 'again', '2026-01-01T00:00:01+00:00', '" +
        std::string(70, 'c') +
        "', 403, 'https://id.example', 'user-1', '[1]', 'MASK', 'never sent');"
        // NULL status after a failure, texts that clean to nothing, a negative server id.
        "INSERT INTO audit_log(id, server_id, connection_name, transport_type, tool_name, method, is_success, "
        "  duration_ms, error_summary, created_at, owner_issuer, owner_subject) "
        "VALUES(2, -3, char(1, 2), char(127), 'a' || char(9) || 'b', 'tools/call', 0, 1, '', "
        "  '2026-01-01T00:00:02+00:00', 'https://id.example', 'user-1');"
        // NULL status after a success.
        "INSERT INTO audit_log(id, server_id, tool_name, is_success, duration_ms, output_bytes, created_at, "
        "  owner_issuer, owner_subject) "
        "VALUES(3, 1, 'resolve', 1, 9, -1, '2026-01-01T00:00:03+00:00', 'https://id.example', 'user-1');");

    auto installation = db().installation_id();
    ASSERT_TRUE(installation) << installation.error();
    auto batch = fresh_.held(pending_audit_sync_batch_since, kOwner, 100, std::nullopt);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(batch->ids, (Ids{1, 2, 3}));

    // Every record carries this same installation id, read from db() before the batch is built.
    const std::string inst = "\"sourceInstallationId\":\"" + *installation + "\"";
    // Traced cleaning: 'GitHub' plus char(1) becomes GitHub, -5 ms becomes 0, the newline in the
    // summary becomes a space, and the catalog id is cut to 64 characters. Row 2's connection name
    // and transport hold only control characters and its error summary is empty, so those keys
    // vanish; the tab in its tool name becomes a space. A failure with no HTTP status reports 500
    // and a success reports 200. Missing or negative byte counts report 0. Server ids are strings
    // while sourceAuditLogId stays a number.
    const std::string expected =
        R"({"logs":[)"
        R"({"catalogId":")" + std::string(64, 'c') +
        R"(","clientName":"claude-code","clientVersion":"2.1.0","connectionName":"GitHub","durationMs":0,)"
        R"("errorCode":42,"errorSummary":"boom again","httpStatus":403,"inputBytes":10,"mcpServerId":"7",)"
        R"("method":"tools/call","occurredAt":"2026-01-01T00:00:01+00:00","outputBytes":20,"sourceAuditLogId":1,)" +
        inst + R"(,"toolName":"create_issue","transportType":"STDIO"},)"
        R"({"durationMs":1,"httpStatus":500,"inputBytes":0,"mcpServerId":"-3","method":"tools/call",)"
        R"("occurredAt":"2026-01-01T00:00:02+00:00","outputBytes":0,"sourceAuditLogId":2,)" +
        inst + R"(,"toolName":"a b"},)"
        R"({"durationMs":9,"httpStatus":200,"inputBytes":0,"mcpServerId":"1","method":"tools/call",)"
        R"("occurredAt":"2026-01-01T00:00:03+00:00","outputBytes":0,"sourceAuditLogId":3,)" +
        inst + R"(,"toolName":"resolve","transportType":"STDIO"}]})";
    // Row 3 inserts no transport or method, yet its record shows STDIO and tools/call. Row 2's
    // explicit DEL character instead leaves transportType out entirely.
    EXPECT_EQ(common::json::dump_compact(batch->payload), expected);

    // The installation identifier stays the same from batch to batch.
    auto again = fresh_.held(pending_audit_sync_batch_since, kOwner, 1, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->payload["logs"][0]["sourceInstallationId"], *installation);
}

TEST_F(AuditUploadTest, EmptyBatch) {
    // With no rows at all, the call still succeeds and returns no ids, along with a payload whose
    // logs array is present but empty.
    auto batch = fresh_.held(pending_audit_sync_batch_since, kOwner, 100, std::nullopt);
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_TRUE(batch->ids.empty());
    EXPECT_EQ(common::json::dump_compact(batch->payload), R"({"logs":[]})");
}

TEST_F(AuditUploadTest, Outcomes) {
    // This is the fixture clock's time, quoted the way state() prints it.
    const std::string now = "'2026-03-04T05:06:07+00:00'";
    struct Case {
        const char* name;
        std::string status;
        std::int64_t retry_count;
        AuditSyncOutcome outcome;
        std::string after;
    };
    // Synced sets both synced_at and last_sync_tried_at to now and leaves retry_count alone.
    // Failed marks the row FAILED and stamps only the try time. Rejected does the same and also
    // adds one to retry_count, so 3 becomes 4. A FAILED row that is later Synced keeps its count
    // of 3.
    const std::vector<Case> cases = {
        {"pending synced", "PENDING", 0, AuditSyncOutcome::Synced, "SYNCED|0|" + now + "|" + now},
        {"pending failed", "PENDING", 0, AuditSyncOutcome::Failed, "FAILED|0|NULL|" + now},
        {"pending rejected", "PENDING", 0, AuditSyncOutcome::Rejected, "FAILED|1|NULL|" + now},
        {"failed failed again", "FAILED", 3, AuditSyncOutcome::Failed, "FAILED|3|NULL|" + now},
        {"failed rejected again", "FAILED", 3, AuditSyncOutcome::Rejected, "FAILED|4|NULL|" + now},
        {"failed then synced", "FAILED", 3, AuditSyncOutcome::Synced, "SYNCED|3|" + now + "|" + now},
    };
    std::int64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        insert({.id = id, .created_at = "2026-01-01T00:00:00+00:00", .status = c.status, .retry_count = c.retry_count,
                .tried_at = c.status == "FAILED" ? std::optional<std::string>("2026-01-01T01:00:00+00:00")
                                                 : std::nullopt});
        // A second, untouched row at id + 1000 in each case checks that the update reaches only
        // the named ids.
        insert({.id = id + 1000, .created_at = "2026-01-01T00:00:00+00:00"});
        const Ids ids = {id, 99999};  // ids without a row are ignored
        auto done = fresh_.held(apply_audit_sync_outcome, ids, c.outcome, clock_);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(state(id), c.after);
        EXPECT_EQ(state(id + 1000), "PENDING|0|NULL|NULL");  // rows not named stay
    }
    // An empty id list is accepted and the call returns success.
    EXPECT_TRUE(fresh_.held(apply_audit_sync_outcome, Ids{}, AuditSyncOutcome::Rejected, clock_));
}

TEST_F(AuditUploadTest, RejectedTenTimesIsNeverSelectedAgain) {
    // Row 1 starts one rejection short of exclusion, with a retry count of 9.
    insert({.id = 1, .created_at = "2026-01-01T00:00:00+00:00", .status = "FAILED", .retry_count = 9});
    insert({.id = 2, .created_at = "2026-01-01T00:00:01+00:00"});
    EXPECT_EQ(select(kOwner, 100), (Ids{1, 2}));
    // Failing without rejection never reaches the cap.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(fresh_.held(apply_audit_sync_outcome, Ids{1, 2}, AuditSyncOutcome::Failed, clock_));
    }
    EXPECT_EQ(select(kOwner, 100), (Ids{1, 2}));
    ASSERT_TRUE(fresh_.held(apply_audit_sync_outcome, Ids{1}, AuditSyncOutcome::Rejected, clock_));
    // The single rejection takes the count from 9 to 10. From then on the row is left out of every
    // batch, even with no since filter.
    EXPECT_EQ(state(1), "FAILED|10|NULL|'2026-03-04T05:06:07+00:00'");
    EXPECT_EQ(select(kOwner, 100), (Ids{2}));
}

TEST_F(AuditUploadTest, RowsTriedDuringARunAreNotSelectedAgainInIt) {
    for (std::int64_t id = 1; id <= 3; ++id) {
        // Three rows are recorded through the proxy path one millisecond apart, all stamped before
        // since is taken.
        ASSERT_TRUE(record_proxy_audit(db(), Json::parse(R"({"toolName":"github__create_issue"})"), clock_));
        clock_.advance(std::chrono::milliseconds(1));
    }
    // since marks the start of this run. Rows tried from this instant on are skipped by later
    // selections that pass the same since.
    const std::string since = common::time::format_rfc3339(clock_.now());
    auto first = fresh_.held(pending_audit_sync_batch_since, kOwner, 100, since);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->ids.size(), 3u);

    clock_.advance(std::chrono::seconds(1));
    // 424242 has no row and is ignored. The accepted rows become SYNCED and the rejected one
    // becomes FAILED with a try time one second after since, so neither kind is offered again
    // within the run.
    const std::vector<std::int64_t> rejected = {first->ids[1], 424242};
    ASSERT_TRUE(fresh_.held(finish_audit_sync_with_rejections, first->ids, rejected, clock_));
    EXPECT_EQ(select(kOwner, 100, since), Ids{});
    // A later run (since after the last try) offers the rejected row again.
    clock_.advance(std::chrono::seconds(1));
    // since now lies a second after that try, so only the rejected row qualifies; the synced rows
    // never return.
    EXPECT_EQ(select(kOwner, 100, common::time::format_rfc3339(clock_.now())), Ids{first->ids[1]});
}

TEST_F(AuditUploadTest, FinishWithRejections) {
    for (std::int64_t id = 1; id <= 5; ++id) insert({.id = id, .created_at = "2026-01-01T00:00:00+00:00"});
    // 2 is sent twice; 4 is rejected but was not sent; 99 has no row.
    ASSERT_TRUE(fresh_.held(finish_audit_sync_with_rejections, Ids{1, 2, 3, 2}, Ids{3, 4, 99}, clock_));
    const std::string now = "'2026-03-04T05:06:07+00:00'";
    // Traced: 1 and 2 were sent and not rejected, so they are SYNCED, and the duplicate 2 changes
    // nothing further. 3 was sent and rejected, so its count goes to 1. 4 was rejected but not
    // sent, so it is untouched, as is 5, which was neither. 99 is ignored.
    EXPECT_EQ(state(1), "SYNCED|0|" + now + "|" + now);
    EXPECT_EQ(state(2), "SYNCED|0|" + now + "|" + now);
    EXPECT_EQ(state(3), "FAILED|1|NULL|" + now);
    EXPECT_EQ(state(4), "PENDING|0|NULL|NULL");
    EXPECT_EQ(state(5), "PENDING|0|NULL|NULL");

    // Nothing sent: nothing changes.
    ASSERT_TRUE(fresh_.held(finish_audit_sync_with_rejections, Ids{}, Ids{4, 5}, clock_));
    EXPECT_EQ(state(4), "PENDING|0|NULL|NULL");

    // All or nothing: when marking the rejected rows fails, the accepted rows stay too.
    run("CREATE TRIGGER refuse_rejection BEFORE UPDATE OF retry_count ON audit_log WHEN NEW.id = 5 "
        "BEGIN SELECT RAISE(ABORT, 'rejection refused'); END");
    auto failed = fresh_.held(finish_audit_sync_with_rejections, Ids{4, 5}, Ids{5}, clock_);
    ASSERT_FALSE(failed);
    // The error string is the RAISE message itself, with nothing added.
    EXPECT_EQ(failed.error(), "rejection refused");
    EXPECT_EQ(state(4), "PENDING|0|NULL|NULL");
    EXPECT_EQ(state(5), "PENDING|0|NULL|NULL");
}

TEST_F(AuditUploadTest, DiscardOfOtherOwnersUnsentRows) {
    const std::string t = "2026-01-01T00:00:00+00:00";
    // Rows 1 to 3 are kOwner's. Rows 4 to 6 wholly belong to another user, and rows 7 and 8 have
    // no owner. Rows 9, 10 and 11 differ from kOwner in one of issuer or subject, with row 11
    // having a NULL subject. Rows 3, 6 and 8 are SYNCED.
    const std::vector<Row> rows = {
        {.id = 1, .created_at = t},
        {.id = 2, .created_at = t, .status = "FAILED", .retry_count = 10},
        {.id = 3, .created_at = t, .status = "SYNCED"},
        {.id = 4, .created_at = t, .issuer = "https://other.example", .subject = "user-2"},
        {.id = 5, .created_at = t, .issuer = "https://other.example", .subject = "user-2", .status = "FAILED"},
        {.id = 6, .created_at = t, .issuer = "https://other.example", .subject = "user-2", .status = "SYNCED"},
        {.id = 7, .created_at = t, .issuer = std::nullopt, .subject = std::nullopt},
        {.id = 8, .created_at = t, .issuer = std::nullopt, .subject = std::nullopt, .status = "SYNCED"},
        {.id = 9, .created_at = t, .subject = "user-2"},
        {.id = 10, .created_at = t, .issuer = "https://other.example"},
        {.id = 11, .created_at = t, .subject = std::nullopt},
    };
    for (const Row& row : rows) insert(row);
    // Lists the ids still present, in id order, as one comma-separated string.
    const auto remaining = [&] {
        return text("SELECT group_concat(id, ',') FROM (SELECT id FROM audit_log ORDER BY id)");
    };

    // Nobody signed in: nothing is deleted.
    ASSERT_TRUE(db().set_setting("activeProfile", "personal"));
    auto none = fresh_.held(discard_unsent_audit_of_other_owners);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, 0);
    EXPECT_EQ(remaining(), "1,2,3,4,5,6,7,8,9,10,11");

    ASSERT_TRUE(db().set_setting("activeProfile", "organization"));
    auto deleted = fresh_.held(discard_unsent_audit_of_other_owners);
    ASSERT_TRUE(deleted) << deleted.error();
    // With the organization profile active, kOwner's issuer and subject count as the signed-in
    // owner. Every row that is neither SYNCED nor exactly kOwner's is deleted: 4, 5, 7, 9, 10 and
    // 11. Row 2 stays even at ten retries, and uploaded rows 3, 6 and 8 stay whoever owns them.
    EXPECT_EQ(*deleted, 6);
    EXPECT_EQ(remaining(), "1,2,3,6,8");

    // The other user signs in: only their own rows and every uploaded row stay.
    sign_in("https://other.example", "user-2");
    deleted = fresh_.held(discard_unsent_audit_of_other_owners);
    ASSERT_TRUE(deleted) << deleted.error();
    // The two deleted rows are kOwner's unsent rows 1 and 2, which now belong to someone other
    // than the signed-in user.
    EXPECT_EQ(*deleted, 2);
    EXPECT_EQ(remaining(), "3,6,8");
}

// Uploaded rows are kept for ever, so a batch must not cost more the more of
// them there are: the selection reads the owner's unsent rows alone, in order,
// through the index that opening keeps (made again when a file lacks it).
TEST_F(AuditUploadTest, SelectionReadsOnlyTheUnsentRows) {
    run("DROP INDEX audit_log_unsent");
    fresh_.reopen();

    // These 2000 already SYNCED rows of the same owner are what the selection must skip without
    // reading.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at, sync_status, owner_issuer, "
        "  owner_subject) "
        "SELECT i, 7, 'create_issue', 1, '2026-01-01T09:00:00+00:00', 'SYNCED', 'https://id.example', 'user-1' "
        "FROM n");
    // Three unsent rows are inserted out of order. 3002 and 3003 share a time and sort by id,
    // while 3001 comes last because of its later time, despite its smaller id.
    insert({.id = 3003, .created_at = "2026-01-02T00:00:00+00:00"});
    insert({.id = 3001, .created_at = "2026-01-03T00:00:00+00:00"});
    insert({.id = 3002, .created_at = "2026-01-02T00:00:00+00:00", .status = "FAILED", .retry_count = 2});

    db().with_connection([&](Connection& c) {
        std::string plan;
        auto explained = c.prepare("EXPLAIN QUERY PLAN " + std::string(kAuditBatchSelectionSql));
        ASSERT_TRUE(explained) << explained.error();
        while (*explained->step()) plan += explained->column_text(3) + "\n";
        EXPECT_NE(plan.find("USING INDEX audit_log_unsent"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

        // Binds the limit, the retry cap, a NULL since, and the owner's issuer and subject, in the
        // order the selection SQL takes them.
        auto selection = c.prepare_bound(kAuditBatchSelectionSql, 100, kAuditRetryLimit, std::nullopt,
                                         std::string(kIssuer), std::string(kSubject));
        ASSERT_TRUE(selection) << selection.error();
        Ids ids;
        while (*selection->step()) ids.push_back(selection->column_int64(0));
        EXPECT_EQ(ids, (Ids{3002, 3003, 3001}));
        // A full-scan step count of zero shows no table scan took place. Fewer than 1000 virtual
        // machine steps rules out stepping through the 2000 synced rows.
        EXPECT_EQ(sqlite3_stmt_status(selection->raw(), SQLITE_STMTSTATUS_FULLSCAN_STEP, 0), 0);
        EXPECT_LT(sqlite3_stmt_status(selection->raw(), SQLITE_STMTSTATUS_VM_STEP, 0), 1000);
    });
}

TEST_F(AuditUploadTest, DatabaseFailuresAreReturned) {
    // With the table gone, each of the three store calls returns failure carrying SQLite's message
    // unchanged.
    run("DROP TABLE audit_log");
    auto batch = fresh_.held(pending_audit_sync_batch_since, kOwner, 100, std::nullopt);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "no such table: audit_log");
    auto done = fresh_.held(apply_audit_sync_outcome, Ids{1}, AuditSyncOutcome::Synced, clock_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "no such table: audit_log");
    auto discarded = fresh_.held(discard_unsent_audit_of_other_owners);
    ASSERT_FALSE(discarded);
    EXPECT_EQ(discarded.error(), "no such table: audit_log");
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
