/*
 * Drives sync_pending_audit_logs against a fake manager server and a real SQLite audit table. Rows
 * are uploaded in POST batches of 100, with a pause between passes and at most ten batches per
 * run. The tests check the run summary Json and each row's sync_status and retry_count after every
 * kind of reply. They also cover skipping when there is no organisation profile or signed-in
 * owner, rows that belong to another owner, and a sign-out in the middle of a request. The last
 * test calls the reply-parsing helpers directly.
 */
#include "application/manager_sync/cloud/audit_upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "infrastructure/cloud/audit_upload.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "support/manager_session.hpp"

namespace halvix::application::manager_sync::cloud {
namespace {

using common::json::Json;
using infrastructure::sqlite::AuditOwner;
using infrastructure::sqlite::Connection;
using test::FakeManager;
using test::ManagerSession;
using test::Reply;

// Requests are filtered by this target, so requests to other paths do not count in sent_ids or in
// the per-case request checks.
const std::string kPath = "/api/internal/audit-logs";
constexpr const char* kIssuer = "https://id.example";
constexpr const char* kSubject = "user-1";

// SetUp makes every test start signed in as kIssuer/kSubject under an organisation profile. Each
// test then removes or changes a setting to reach its case.
class AuditUploadRun : public ::testing::Test {
protected:
    void SetUp() override {
        s.set_setting("activeProfile", "organization");
        s.set_setting("oidcIssuer", kIssuer);
        s.set_setting("authSubject", kSubject);
        s.set_setting("organizationProfile", R"({"organizationSlug":"acme"})");
        // Replacing the pause with a counter lets tests count how many batch passes were followed
        // by another one. For example, 250 rows give three batches and two pauses.
        options.pause = [this] { ++pauses; };
    }

    // Rows first..last of the signed-in owner (or of another), oldest first.
    void insert(std::int64_t first, std::int64_t last, std::string issuer = kIssuer, std::int64_t retry_count = 0,
                std::string status = "PENDING") {
        s.db().with_connection([&](Connection& c) {
            // One transaction per call keeps inserting 1,500 rows quick.
            ASSERT_TRUE(c.execute_batch("BEGIN"));
            for (std::int64_t id = first; id <= last; ++id) {
                // created_at is derived from the id, so creation order follows id order. For
                // example, id 75 gives 09:01:15 and id 1600 gives 09:26:40.
                auto inserted = c.execute(
                    "INSERT INTO audit_log(id, server_id, tool_name, duration_ms, created_at, sync_status, "
                    "retry_count, owner_issuer, owner_subject, connection_name, http_status) "
                    "VALUES(?1, 1, 'create_issue', 5, printf('2026-01-01T09:%02d:%02d+00:00', ?1 / 60 % 60, ?1 % 60), "
                    "?2, ?3, ?4, ?5, 'GitHub', 200)",
                    id, status, retry_count, issuer, std::string(kSubject));
                // On failure, the SQLite error text is shown instead of a bare false.
                ASSERT_TRUE(inserted) << inserted.error();
            }
            ASSERT_TRUE(c.execute_batch("COMMIT"));
        });
    }
    // status|retry_count of a row.
    std::string state(std::int64_t id) {
        return s.db().with_connection([&](Connection& c) {
            return infrastructure::sqlite::testing::query_text(
                c, "SELECT sync_status || '|' || retry_count FROM audit_log WHERE id=" + std::to_string(id));
        });
    }
    std::int64_t rows_with(const std::string& where) {
        return s.db().with_connection([&](Connection& c) {
            return infrastructure::sqlite::testing::query_int(c, "SELECT COUNT(*) FROM audit_log WHERE " + where);
        });
    }
    // Takes the nth request to kPath and returns its logs' sourceAuditLogId values in body order.
    // at() throws if fewer requests were recorded.
    std::vector<std::int64_t> sent_ids(std::size_t request) {
        std::vector<std::int64_t> ids;
        const Json body = Json::parse(s.manager.requests_to(kPath).at(request).body);
        for (const Json& log : body.at("logs")) ids.push_back(log.at("sourceAuditLogId").get<std::int64_t>());
        return ids;
    }
    // A failed run is reported here and turned into a null Json, so the caller's equality check
    // fails visibly instead of crashing.
    Json run() {
        auto result = sync_pending_audit_logs(s.app, options);
        EXPECT_TRUE(result) << result.error();
        return result ? *result : Json();
    }

    ManagerSession s;
    AuditUploadOptions options;
    int pauses = 0;
};

// Both ends are included: range(1, 3) is {1, 2, 3}.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> out;
    for (std::int64_t id = first; id <= last; ++id) out.push_back(id);
    return out;
}

// A 2xx reply with an empty rejectedIds array means every row in the batch was accepted.
Json accepted() { return Json{{"rejectedIds", Json::array()}}; }

// There are three ways to skip: a personal profile, no profile at all, or no signed-in subject.
// Each gives the same skipped summary and sends nothing.
TEST_F(AuditUploadRun, SkipsWithoutOrganisationProfileOrOwner) {
    insert(1, 3);
    const Json skipped = Json::parse(R"({"attempted":0,"failed":0,"skipped":true,"synced":0})");
    s.set_setting("activeProfile", "personal");
    EXPECT_EQ(run(), skipped);
    ASSERT_TRUE(s.db().delete_setting("activeProfile"));
    EXPECT_EQ(run(), skipped);
    s.set_setting("activeProfile", "organization");
    ASSERT_TRUE(s.db().delete_setting("authSubject"));
    EXPECT_EQ(run(), skipped);
    EXPECT_EQ(s.manager.request_count(), 0u);
}

// Already-synced rows are not pending. The run is therefore not skipped, yet it attempts nothing
// and sends no request.
TEST_F(AuditUploadRun, NothingPendingSendsNothing) {
    insert(1, 2, kIssuer, 0, "SYNCED");
    EXPECT_EQ(run(), Json::parse(R"({"attempted":0,"failed":0,"skipped":false,"synced":0})"));
    EXPECT_EQ(s.manager.request_count(), 0u);
}

// The first batch is built directly with limit 100 before the run, so the first request body can
// be compared byte for byte with what the database query produces.
TEST_F(AuditUploadRun, SeveralBatchesWithExactBodiesAndOnlyTheOwnersRows) {
    insert(1, 250);
    insert(1001, 1020, "https://other.example");
    const AuditOwner owner{kIssuer, kSubject, "acme"};
    auto first_batch = s.db().with_connection([&](Connection& c) {
        return infrastructure::sqlite::pending_audit_sync_batch_since(c, owner, 100, std::nullopt);
    });
    ASSERT_TRUE(first_batch);
    s.manager.answer("POST", kPath, Reply::json(200, accepted()));

    // 250 rows split into batches of 100, 100 and 50 in id order, as sent_ids checks below.
    EXPECT_EQ(run(), Json::parse(R"({"attempted":250,"failed":0,"skipped":false,"synced":250})"));
    const auto requests = s.manager.requests_to(kPath);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(pauses, 2);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kPath);
        EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(ManagerSession::kAccessToken));
    }
    EXPECT_EQ(Json::parse(requests[0].body), first_batch->payload);
    EXPECT_EQ(sent_ids(0), range(1, 100));
    EXPECT_EQ(sent_ids(1), range(101, 200));
    EXPECT_EQ(sent_ids(2), range(201, 250));
    EXPECT_EQ(rows_with("sync_status='SYNCED' AND id<=250"), 250);
    // Another owner's rows are neither sent nor changed.
    EXPECT_EQ(rows_with("sync_status='PENDING' AND id>1000 AND last_sync_tried_at IS NULL"), 20);
}

// A batch of exactly 100 may not be the last, so the run pauses and queries again. The second
// query finds nothing and sends no request.
TEST_F(AuditUploadRun, AFullLastBatchMakesOneMorePassAndARunStopsAfterTenBatches) {
    insert(1, 100);
    s.manager.answer("POST", kPath, Reply::json(200, accepted()));
    EXPECT_EQ(run(), Json::parse(R"({"attempted":100,"failed":0,"skipped":false,"synced":100})"));
    EXPECT_EQ(s.manager.request_count(), 1u);
    EXPECT_EQ(pauses, 1);

    insert(101, 1600);
    s.manager.clear_requests();
    // With 1,500 new rows, the run stops after ten batches of 100. That leaves 1600 - 100 - 1000 =
    // 500 pending.
    EXPECT_EQ(run(), Json::parse(R"({"attempted":1000,"failed":0,"skipped":false,"synced":1000})"));
    EXPECT_EQ(s.manager.request_count(), 10u);
    EXPECT_EQ(rows_with("sync_status='PENDING'"), 500);
}

// One batch of rows 10..14 and what each reply makes of it.
TEST_F(AuditUploadRun, OutcomeOfEachReply) {
    // Each case starts from rows 10..14. Row 12 is the one a rejection names, and rows 10 and 14
    // are expected to share one state.
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // none: the manager URL points at a closed port
        std::string result;
        std::string synced_row;   // state of row 10
        std::string rejected_row;  // state of row 12
    };
    const std::string long_error(100, 'e');
    // The expected states show which replies count against a row. Rejected ids and 400, 403, 413
    // and 422 raise retry_count to 1. Invalid 2xx bodies, 404, 429, 5xx, redirects, time-outs and
    // network errors mark rows FAILED with the count unchanged. A 401 leaves every row PENDING and
    // skips the run. In the 201 case, "12" and 12 count once, and the ids that match no batch row
    // are ignored, which gives failed 1.
    const std::vector<Case> cases = {
        {"2xx, nothing rejected", Reply::json(200, accepted()),
         R"({"attempted":5,"failed":0,"skipped":false,"synced":5})", "SYNCED|0", "SYNCED|0"},
        {"201 with rejections", Reply::json(201, {{"rejectedIds", {"12", 12, "x", 3.5, 99}}}),
         R"({"attempted":5,"failed":1,"skipped":false,"synced":4})", "SYNCED|0", "FAILED|1"},
        {"2xx without rejectedIds", Reply::json(200, {{"ok", true}}),
         R"({"attempted":5,"errorCode":"INVALID_RESPONSE","failed":5,"skipped":false,"synced":0})", "FAILED|0",
         "FAILED|0"},
        {"2xx with a non-array", Reply::json(200, {{"rejectedIds", "12"}}),
         R"({"attempted":5,"errorCode":"INVALID_RESPONSE","failed":5,"skipped":false,"synced":0})", "FAILED|0",
         "FAILED|0"},
        {"2xx with more entries than rows", Reply::json(200, {{"rejectedIds", {1, 2, 3, 4, 5, 6}}}),
         R"({"attempted":5,"errorCode":"INVALID_RESPONSE","failed":5,"skipped":false,"synced":0})", "FAILED|0",
         "FAILED|0"},
        {"2xx with an empty body", Reply::empty(200),
         R"({"attempted":5,"errorCode":"INVALID_RESPONSE","failed":5,"skipped":false,"synced":0})", "FAILED|0",
         "FAILED|0"},
        {"413 with an error", Reply::json(413, {{"error", "PAYLOAD_TOO_LARGE"}}),
         R"({"attempted":5,"errorCode":"PAYLOAD_TOO_LARGE","errorStatus":413,"failed":5,"skipped":false,"synced":0})",
         "FAILED|1", "FAILED|1"},
        {"400", Reply::empty(400),
         R"({"attempted":5,"errorCode":"HTTP_400","errorStatus":400,"failed":5,"skipped":false,"synced":0})",
         "FAILED|1", "FAILED|1"},
        {"403", Reply::empty(403),
         R"({"attempted":5,"errorCode":"HTTP_403","errorStatus":403,"failed":5,"skipped":false,"synced":0})",
         "FAILED|1", "FAILED|1"},
        {"422 with a long error", Reply::json(422, {{"error", long_error}}),
         R"({"attempted":5,"errorCode":")" + std::string(64, 'e') +
             R"(","errorStatus":422,"failed":5,"skipped":false,"synced":0})",
         "FAILED|1", "FAILED|1"},
        {"422 with a blank error", Reply::json(422, {{"error", "   "}}),
         R"({"attempted":5,"errorCode":"HTTP_422","errorStatus":422,"failed":5,"skipped":false,"synced":0})",
         "FAILED|1", "FAILED|1"},
        {"404", Reply::empty(404),
         R"({"attempted":5,"errorCode":"HTTP_404","errorStatus":404,"failed":5,"skipped":false,"synced":0})",
         "FAILED|0", "FAILED|0"},
        {"429", Reply::json(429, {{"error", 5}}),
         R"({"attempted":5,"errorCode":"HTTP_429","errorStatus":429,"failed":5,"skipped":false,"synced":0})",
         "FAILED|0", "FAILED|0"},
        {"500 with an empty body", Reply::empty(500),
         R"({"attempted":5,"errorCode":"HTTP_500","errorStatus":500,"failed":5,"skipped":false,"synced":0})",
         "FAILED|0", "FAILED|0"},
        {"503", Reply::json(503, {{"error", "MAINTENANCE"}}),
         R"({"attempted":5,"errorCode":"MAINTENANCE","errorStatus":503,"failed":5,"skipped":false,"synced":0})",
         "FAILED|0", "FAILED|0"},
        {"redirect, not followed", Reply::redirect(302, "/elsewhere"),
         R"({"attempted":5,"errorCode":"HTTP_302","errorStatus":302,"failed":5,"skipped":false,"synced":0})",
         "FAILED|0", "FAILED|0"},
        {"time-out", Reply::json(200, accepted()).with_delay(std::chrono::seconds(3)),
         R"({"attempted":5,"errorCode":"TIMEOUT","failed":5,"skipped":false,"synced":0})", "FAILED|0", "FAILED|0"},
        {"network error", std::nullopt,
         R"({"attempted":5,"errorCode":"NETWORK_ERROR","failed":5,"skipped":false,"synced":0})", "FAILED|0",
         "FAILED|0"},
        {"401: the session is lost", Reply::empty(401), R"({"attempted":0,"failed":0,"skipped":true,"synced":0})",
         "PENDING|0", "PENDING|0"},
    };
    // Each case empties the table and resets requests, timeout and manager URL, so one case's
    // setup does not leak into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.db().with_connection([](Connection& conn) { return conn.execute_batch("DELETE FROM audit_log"); }));
        insert(10, 14);
        s.manager.clear_requests();
        s.app.manager_request_timeout = std::chrono::seconds(30);
        s.set_setting("managerUrl", s.manager.url());
        if (c.reply) {
            s.manager.answer("POST", kPath, *c.reply);
            // The 3-second reply delay against a 300 ms timeout turns an otherwise accepting reply
            // into a TIMEOUT.
            if (c.reply->delay.count() > 0) s.app.manager_request_timeout = std::chrono::milliseconds(300);
        } else {
            // No fake reply is registered; pointing the URL at a closed local port produces the
            // NETWORK_ERROR outcome.
            s.set_setting("managerUrl", "https://127.0.0.1:1");
        }
        // Anything the run writes to stderr is captured and thrown away to keep test output
        // readable.
        testing::internal::CaptureStderr();
        const Json result = run();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, Json::parse(c.result));
        EXPECT_EQ(state(10), c.synced_row);
        EXPECT_EQ(state(12), c.rejected_row);
        EXPECT_EQ(state(14), c.synced_row);
        // (A time-out may strike before the request has reached the manager.)
        if (c.reply && c.reply->delay.count() == 0) {
            // Waits until the fake manager has recorded the request before counting it.
            EXPECT_TRUE(s.manager.wait_for_requests(1));
            EXPECT_EQ(s.manager.requests_to(kPath).size(), 1u);
        }
    }
}

// Without a manager URL, nothing can be sent. The batch is reported as SYNC_FAILED, and
// retry_count stays 0.
TEST_F(AuditUploadRun, MissingManagerUrlFailsTheBatchWithoutRaisingItsRetries) {
    insert(1, 2);
    ASSERT_TRUE(s.db().delete_setting("managerUrl"));
    EXPECT_EQ(run(), Json::parse(R"({"attempted":2,"errorCode":"SYNC_FAILED","failed":2,"skipped":false,"synced":0})"));
    EXPECT_EQ(state(1), "FAILED|0");
}

// The row starts at nine retries. One more rejection brings it to ten, after which the next run no
// longer picks it up and sends nothing.
TEST_F(AuditUploadRun, ARowRejectedForTheTenthTimeIsNeverSentAgain) {
    insert(1, 1, kIssuer, 9, "FAILED");
    s.manager.answer("POST", kPath, Reply::json(200, {{"rejectedIds", {1}}}));
    EXPECT_EQ(run(), Json::parse(R"({"attempted":1,"failed":1,"skipped":false,"synced":0})"));
    EXPECT_EQ(state(1), "FAILED|10");
    EXPECT_EQ(run(), Json::parse(R"({"attempted":0,"failed":0,"skipped":false,"synced":0})"));
    EXPECT_EQ(s.manager.request_count(), 1u);
}

// The second batch's reply is held while the subject setting is deleted. The released reply is
// then dropped: only the first 100 rows count, and the other 50 stay PENDING with no recorded
// attempt.
TEST_F(AuditUploadRun, ASignOutDuringARequestDropsItsReply) {
    insert(1, 150);
    s.manager.script("POST", kPath,
                     std::vector<FakeManager::Step>{{Reply::json(200, accepted())},
                                                    FakeManager::held(Reply::json(200, accepted()))});
    std::optional<std::expected<Json, std::string>> result;
    std::jthread runner([&] { result = sync_pending_audit_logs(s.app, options); });
    // Blocks until the second POST is parked in the fake manager, so the sign-out certainly
    // happens mid-request.
    ASSERT_TRUE(s.manager.wait_for_held(1));
    ASSERT_TRUE(s.db().delete_setting("authSubject"));
    s.manager.release_held();
    runner.join();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, Json::parse(R"({"attempted":100,"failed":0,"skipped":false,"synced":100})"));
    EXPECT_EQ(rows_with("sync_status='PENDING' AND last_sync_tried_at IS NULL"), 50);
}

TEST_F(AuditUploadRun, ALostSessionAfterAcceptedBatchesEndsQuietly) {
    insert(1, 150);
    // A 401 on the second batch ends the run with only the first batch counted and the remaining
    // 50 rows untouched.
    s.manager.script("POST", kPath, {Reply::json(200, accepted()), Reply::empty(401)});
    EXPECT_EQ(run(), Json::parse(R"({"attempted":100,"failed":0,"skipped":false,"synced":100})"));
    EXPECT_EQ(rows_with("sync_status='PENDING' AND last_sync_tried_at IS NULL"), 50);
}

TEST(AuditUploadReplies, RejectedIdsAndErrorCodes) {
    // INT64_MIN is in the batch to check that its decimal string form parses exactly.
    const std::vector<std::int64_t> batch = {3, 12, INT64_MIN, 40};
    using Ids = std::optional<std::vector<std::int64_t>>;
    // Seven entries for a four-row batch make the whole reply invalid, even though some of them
    // are valid ids.
    EXPECT_EQ(infrastructure::cloud::parse_rejected_audit_ids(
                  Json{{"rejectedIds", {"40", "-9223372036854775808", 12, "12", 3.0, "3 ", "9223372036854775808"}}},
                  batch),
              Ids{});  // more entries than rows
    // Numbers and exact numeric strings both match. "3 " with a trailing space does not, and the
    // result comes back in ascending order.
    EXPECT_EQ(infrastructure::cloud::parse_rejected_audit_ids(
                  Json{{"rejectedIds", {"40", "-9223372036854775808", 12, "3 "}}}, batch),
              (Ids{{INT64_MIN, 12, 40}}));
    // A body without a rejectedIds member gives no ids.
    EXPECT_EQ(infrastructure::cloud::parse_rejected_audit_ids(Json::array(), batch), Ids{});
    // The error code is cut to 64 characters, not bytes. Here 70 'a's plus é keep 64 'a's, while
    // 63 'a's plus éé keep 63 'a's and one é.
    EXPECT_EQ(infrastructure::cloud::sync_error_code(Json{{"error", std::string(70, 'a') + "é"}}, 422),
              std::string(64, 'a'));
    EXPECT_EQ(infrastructure::cloud::sync_error_code(Json{{"error", std::string(63, 'a') + "éé"}}, 422),
              std::string(63, 'a') + "é");
    // Surrounding spaces are kept. Only an all-blank error falls back to HTTP_<status>, as the 422
    // case above shows.
    EXPECT_EQ(infrastructure::cloud::sync_error_code(Json{{"error", " x "}}, 422), " x ");
    // A transport message ending in the time-out text maps to TIMEOUT, another message with the
    // same prefix maps to NETWORK_ERROR, and a message without that prefix maps to SYNC_FAILED.
    EXPECT_EQ(infrastructure::cloud::sync_transport_error_code("API通信に失敗しました: Operation timed out"), "TIMEOUT");
    EXPECT_EQ(infrastructure::cloud::sync_transport_error_code("API通信に失敗しました: refused"), "NETWORK_ERROR");
    EXPECT_EQ(infrastructure::cloud::sync_transport_error_code("管理サーバーURLが設定されていません"), "SYNC_FAILED");
}

}  // namespace
}  // namespace halvix::application::manager_sync::cloud
