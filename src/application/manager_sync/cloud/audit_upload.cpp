/*
 * Uploads the signed-in organisation owner's pending audit rows to the manager, one batch per
 * pass, and records in the store what became of each row. The run fixes the owner and a timestamp
 * once at its start. Before reading a batch, before sending it and after the reply, it re-reads
 * the signed-in owner and stops quietly once that owner differs. Counts gathers totals across
 * passes and becomes the result object. A batch that fails as a whole is marked by fail_batch and
 * ends the run; partial rejections are recorded and the loop goes on.
 */
#include "application/manager_sync/cloud/audit_upload.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "application/handle/app_handle.hpp"
#include "application/manager_sync/cloud/manager_client.hpp"
#include "common/time.hpp"
#include "common/try.hpp"
#include "domain/audit.hpp"
#include "infrastructure/cloud/audit_upload.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::manager_sync::cloud {
namespace {

using common::json::Json;
using domain::audit::AuditOwner;
using domain::audit::AuditSyncOutcome;
using infrastructure::sqlite::Connection;
namespace store = infrastructure::sqlite;

// Running totals of one run; every path that adds n to attempted adds the same n to synced plus
// failed, so attempted always equals their sum.
struct Counts {
    std::uint64_t attempted = 0;
    std::uint64_t synced = 0;
    std::uint64_t failed = 0;

    // The caller supplies skipped, because it depends on why the run ended and not on the counts
    // alone.
    [[nodiscard]] Json result(bool skipped) const {
        return Json{{"attempted", attempted}, {"failed", failed}, {"skipped", skipped}, {"synced", synced}};
    }
};

// The result when nothing was tried: all counts zero and skipped true.
Json skipped_result() { return Counts{}.result(true); }

// Whether the signed-in owner is still the run's (organisation not compared).
std::expected<bool, std::string> same_owner(infrastructure::sqlite::DesktopDatabase& db, const AuditOwner& owner) {
    auto current = db.with_connection([](Connection& c) { return store::read_audit_owner(c); });
    HALVIX_TRY(current);
    return current->has_value() && (*current)->issuer == owner.issuer && (*current)->subject == owner.subject;
}

}  // namespace

std::expected<Json, std::string> sync_pending_audit_logs(const handle::AppHandle& app, const AuditUploadOptions& options) {
    auto& db = *app.database;
    const auto& clock = app.wall_clock();

    // Only the "organization" profile uploads; a missing setting or any other value skips the run
    // before any request.
    auto profile = db.get_setting("activeProfile");
    HALVIX_TRY(profile);
    if (!profile->has_value() || **profile != "organization") return skipped_result();

    // This owner decides whose rows the run sends; every later check compares against this copy.
    auto first_owner = db.with_connection([](Connection& c) { return store::read_audit_owner(c); });
    HALVIX_TRY(first_owner);
    if (!first_owner->has_value()) return skipped_result();
    const AuditOwner owner = std::move(**first_owner);
    // Taken once, so every batch query of this run gets the same value.
    const std::string since = common::time::format_rfc3339(clock.now());
    Counts counts;

    // Pauses before every pass but the first; options.pause replaces the sleep, for instance to
    // avoid real waits.
    for (int pass = 0; pass < kAuditUploadMaxBatches; ++pass) {
        if (pass > 0) {
            if (options.pause) {
                options.pause();
            } else {
                std::this_thread::sleep_for(kAuditUploadPause);
            }
        }
        auto still = same_owner(db, owner);
        HALVIX_TRY(still);
        if (!*still) break;

        auto batch = db.with_connection([&](Connection& c) {
            return store::pending_audit_sync_batch_since(c, owner, kAuditUploadBatchRows, since);
        });
        HALVIX_TRY(batch);
        // An empty batch ends the run normally, with the counts so far.
        if (batch->ids.empty()) break;

        // Checked again because the owner may have changed while the batch was read.
        still = same_owner(db, owner);
        HALVIX_TRY(still);
        if (!*still) break;

        auto reply = request_manager_response(app, infrastructure::cloud::kAuditLogs.method,
                                              infrastructure::cloud::kAuditLogs.path, batch->payload);

        // A reply that arrives after the owner changed is dropped unrecorded.
        still = same_owner(db, owner);
        HALVIX_TRY(still);
        if (!*still) break;

        const auto n = static_cast<std::uint64_t>(batch->ids.size());
        // Marks the whole batch and ends the run with the batch counted as failed.
        auto fail_batch = [&](AuditSyncOutcome outcome, std::optional<std::uint16_t> status,
                              std::string code) -> std::expected<Json, std::string> {
            // Marks every id of the batch with the outcome, then counts the whole batch as
            // attempted and failed; a marking failure returns the store's text instead, with the
            // counts unchanged.
            auto marked = db.with_connection(
                [&](Connection& c) { return store::apply_audit_sync_outcome(c, batch->ids, outcome, clock); });
            HALVIX_TRY(marked);
            counts.attempted += n;
            counts.failed += n;
            Json result = counts.result(false);
            if (status) result["errorStatus"] = *status;
            result["errorCode"] = std::move(code);
            return result;
        };

        if (!reply) {
            // An expired session leaves the batch unmarked and ends the run. skipped is true only
            // when no earlier batch was attempted: failing on the first pass gives all zeros and
            // skipped true, failing on the third after 200 rows gives attempted 200 and skipped
            // false.
            if (reply.error().is(common::ErrorCode::AuthRequired)) return counts.result(counts.attempted == 0);
            return fail_batch(AuditSyncOutcome::Failed, std::nullopt,
                              infrastructure::cloud::sync_transport_error_code(reply.error().text));
        }
        // A reply with a non-success status fails the whole batch, with the outcome taken from the
        // status and the status reported as errorStatus.
        if (!reply->is_success()) {
            return fail_batch(infrastructure::cloud::outcome_of_status(reply->status), reply->status,
                              infrastructure::cloud::sync_error_code(reply->body, reply->status));
        }
        // A body from which the rejected ids cannot be read fails the whole batch as
        // INVALID_RESPONSE.
        const auto rejected = infrastructure::cloud::parse_rejected_audit_ids(reply->body, batch->ids);
        if (!rejected) return fail_batch(AuditSyncOutcome::Failed, std::nullopt, "INVALID_RESPONSE");

        auto recorded = db.with_connection([&](Connection& c) {
            return store::finish_audit_sync_with_rejections(c, batch->ids, *rejected, clock);
        });
        HALVIX_TRY(recorded);
        // For a batch of 100 with 3 ids rejected: attempted +100, synced +97, failed +3.
        const auto r = static_cast<std::uint64_t>(rejected->size());
        counts.attempted += n;
        counts.synced += n - r;
        counts.failed += r;
        // A batch shorter than kAuditUploadBatchRows is taken as the last one; full batches go on
        // until kAuditUploadMaxBatches passes ran.
        if (n < static_cast<std::uint64_t>(kAuditUploadBatchRows)) break;
    }
    return counts.result(false);
}

}  // namespace halvix::application::manager_sync::cloud
