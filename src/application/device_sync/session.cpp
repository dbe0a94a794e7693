/*
 * Ties a sync run to the sign-out count read when the run starts. begin_run reads the stored
 * record and the count within one connection; Session::is_current later reads the count again, so
 * a sign-out during the run shows as a changed count. Unless the stored record is Ready, begin_run
 * first saves a Preparing record stamped with the clock's time.
 */
#include "application/device_sync/session.hpp"

namespace halvix::application::device_sync {

namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;

std::expected<bool, std::string> Session::is_current(infrastructure::sqlite::DesktopDatabase& db) const {
    return db.with_connection([&](Connection& c) -> std::expected<bool, std::string> {
        auto count = store::sign_out_count(c);
        if (!count) return std::unexpected(std::move(count.error()));
        // Any change in the count, up or down, makes the session stale.
        return *count == sign_out_count_;
    });
}

std::expected<RunStart, std::string> begin_run(infrastructure::sqlite::DesktopDatabase& db,
                                               const common::time::Clock& clock) {
    return db.with_connection([&](Connection& c) -> std::expected<RunStart, std::string> {
        auto stored = load_record(c);
        if (!stored) return std::unexpected(std::move(stored.error()));
        auto count = store::sign_out_count(c);
        if (!count) return std::unexpected(std::move(count.error()));
        RunStart start{Session(*count), std::move(*stored)};
        // A Ready record is returned as it is and nothing is written.
        if (start.stored && start.stored->state == SyncState::Ready) return start;
        SyncRecord preparing;
        preparing.state = SyncState::Preparing;
        preparing.checked_at = common::time::format_rfc3339(clock.now());
        // The Preparing record keeps the earlier record's tools, desktop, capture and policy
        // fields; with no stored record they keep their defaults.
        if (start.stored) {
            preparing.tools = start.stored->tools;
            preparing.desktop = start.stored->desktop;
            preparing.cowork_content_capture = start.stored->cowork_content_capture;
            preparing.copilot_policy = start.stored->copilot_policy;
        }
        if (auto saved = save_record(c, preparing); !saved) return std::unexpected(std::move(saved.error()));
        // The returned start still holds the record as it was stored, not the Preparing one just
        // saved.
        return start;
    });
}

}  // namespace halvix::application::device_sync
