/*
 * Drives one device sync run. `begin_run` captures the session, `sync` is attempted with up to two
 * retries, and `stopped_record` turns a stop into a record with its local clean-up. The final
 * record is stored through `Session::write`. Whenever the session has gone stale, the run returns
 * the stored status instead of writing.
 */
#include "application/manager_sync/device_sync/run.hpp"

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/sign_out.hpp"
#include "application/tool_config/apply.hpp"
#include "application/tool_config/copilot.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;
using K = Stop::Kind;

// Builds the record for a stopped attempt. `checked_at` is now, and the previous desktop behaviour
// is always carried over. Which other previous fields are kept depends on the kind of stop.
std::expected<SyncRecord, std::string> stopped_record(infrastructure::sqlite::DesktopDatabase& db,
                                                      const tool_config::ToolPaths& paths, const Stop& stop,
                                                      const std::optional<SyncRecord>& previous,
                                                      const common::time::Clock& clock) {
    SyncRecord record;
    record.checked_at = common::time::format_rfc3339(clock.now());
    if (previous) record.desktop = previous->desktop;
    // Copies the tool reports, capture list and Copilot policy from the previous record. This does
    // nothing when the run started with no record.
    const auto keep_previous = [&] {
        if (!previous) return;
        record.tools = previous->tools;
        record.cowork_content_capture = previous->cowork_content_capture;
        record.copilot_policy = previous->copilot_policy;
    };
    switch (stop.kind) {
        case K::NoSession:
        case K::SessionRevoked:
            // A signed-out record keeps no tools or policies, and the Copilot token file is
            // removed.
            record.state = SyncState::SignedOut;
            tool_config::copilot::remove_token_file(paths.copilot_token_file);
            break;
        case K::ManagerOutdated:
            record.state = SyncState::ManagerOutdated;
            record.detail = std::string(kManagerOutdatedDetail);
            keep_previous();
            break;
        case K::Revoked: {
            record.state = SyncState::Revoked;
            record.detail = std::string(kRevokedDetail);
            // The revocation clean-up runs on one connection: settings are reverted, the token
            // file is removed, tokens are deleted and the device row is marked. A token deletion
            // error returns before the row is marked.
            auto cleaned = db.with_connection([&](Connection& c) -> std::expected<void, std::string> {
                (void)tool_config::revert_all(c, paths, clock);
                tool_config::copilot::remove_token_file(paths.copilot_token_file);
                if (auto r = store::delete_tokens(c); !r) return r;
                // COALESCE keeps the first revocation time if the row is already marked;
                // `updated_at` is always refreshed.
                auto marked = c.execute(
                    "UPDATE desktop_device SET revoked_at=COALESCE(revoked_at, ?1), updated_at=?1 WHERE id=1",
                    record.checked_at);
                HALVIX_TRY(marked);
                return {};
            });
            HALVIX_TRY(cleaned);
            break;
        }
        case K::NotRegistered:
        // A registration that could not be redone keeps the previous tools but loses the Copilot
        // token file.
        case K::Replaced:
            record.state = SyncState::Error;
            record.detail = std::string(kReregisterFailedDetail);
            keep_previous();
            tool_config::copilot::remove_token_file(paths.copilot_token_file);
            break;
        case K::Message:
        case K::Stale:
            record.state = SyncState::Error;
            record.detail = stop.message;
            keep_previous();
            break;
    }
    return record;
}

SyncResult run_once(const handle::AppHandle& app, ManagerClient& client, const tool_config::ToolPaths& paths,
                    const DeviceInfo& device) {
    auto& db = *app.database;
    const auto& clock = app.wall_clock();
    auto start = begin_run(db, clock);
    HALVIX_TRY(start);
    const Session& session = start->session;

    const Attempt attempt{app, client, session, paths, device};
    auto result = sync(attempt);
    bool forgotten = false;
    bool renewed = false;
    // Retries are allowed only for NotRegistered, which forgets the registration, and Replaced,
    // which starts a new installation, each at most once. Example: NotRegistered, then retry, then
    // Replaced, then retry; the third result ends the loop whatever it is.
    for (;;) {
        if (result || (result.error().kind != K::NotRegistered && result.error().kind != K::Replaced)) break;
        const bool not_registered = result.error().kind == K::NotRegistered;
        if (not_registered ? forgotten : renewed) break;
        (not_registered ? forgotten : renewed) = true;
        auto reset = session.write(db, [&](Connection& c) {
            return not_registered ? store::forget_registration(c, clock) : store::start_new_installation(c, clock);
        });
        if (!reset) {
            result = std::unexpected(std::move(reset.error()));
            break;
        }
        result = sync(attempt);
    }

    // A stale stop means a sign-out overtook the run, so nothing is saved and the stored status is
    // returned.
    if (!result && result.error().kind == K::Stale) return current_status(db);
    auto current = session.is_current(db);
    HALVIX_TRY(current);
    // The session is checked again before the stop's clean-up, so a run that is no longer current
    // removes nothing locally.
    if (!*current) return current_status(db);

    if (!result && result.error().kind == K::SessionRevoked) {
        HALVIX_TRY(sign_in::auth::end_session_locally(app));
    }
    SyncRecord record;
    if (result) {
        record = std::move(*result);
    } else {
        auto stopped = stopped_record(db, paths, result.error(), start->stored, clock);
        HALVIX_TRY(stopped);
        record = std::move(*stopped);
    }
    auto saved = session.write(db, [&](Connection& c) { return save_record(c, record); });
    // A save rejected as Stale is not an error; the status after the sign-out is returned.
    if (!saved && saved.error().kind != K::Stale) return std::unexpected(std::move(saved.error().message));
    return current_status(db);
}

}  // namespace halvix::application::manager_sync::device_sync
