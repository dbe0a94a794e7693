/*
 * Implements the sign-out guard of a device sync run. `begin_run` reads the stored record and the
 * sign-out count on one connection and saves a preparing record when needed. `Session::is_current`
 * later compares the stored count against the captured one.
 */
#include "application/manager_sync/device_sync/session.hpp"

#include "common/try.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;

std::expected<bool, std::string> Session::is_current(infrastructure::sqlite::DesktopDatabase& db) const {
    return db.with_connection([&](Connection& c) -> std::expected<bool, std::string> {
        auto count = store::sign_out_count(c);
        HALVIX_TRY(count);
        // Any change in the count, not only a rise, makes the session stale.
        return *count == sign_out_count_;
    });
}

std::expected<RunStart, std::string> begin_run(infrastructure::sqlite::DesktopDatabase& db,
                                               const common::time::Clock& clock) {
    return db.with_connection([&](Connection& c) -> std::expected<RunStart, std::string> {
        auto stored = load_record(c);
        HALVIX_TRY(stored);
        auto count = store::sign_out_count(c);
        HALVIX_TRY(count);
        RunStart start{Session(*count), std::move(*stored)};
        // A stored Ready record is left as it is during the run, and no preparing record is saved.
        if (start.stored && start.stored->state == SyncState::Ready) return start;
        // The preparing record keeps the tools, desktop, capture list and Copilot policy, but
        // drops the detail and the policy version.
        SyncRecord preparing;
        preparing.state = SyncState::Preparing;
        preparing.checked_at = common::time::format_rfc3339(clock.now());
        if (start.stored) {
            preparing.tools = start.stored->tools;
            preparing.desktop = start.stored->desktop;
            preparing.cowork_content_capture = start.stored->cowork_content_capture;
            preparing.copilot_policy = start.stored->copilot_policy;
        }
        HALVIX_TRY(save_record(c, preparing));
        return start;
    });
}

}  // namespace halvix::application::manager_sync::device_sync
