/*
 * Connects device sync to the application handle. `sync_now` first checks for a database, then
 * gives `run_coalesced` four things: the sync gate, a pass that locates the tools, describes the
 * machine and runs one sync, a reader of the stored status for callers who arrive while a sync is
 * running, and a callback that notifies the tray. `to_view` copies a status into the shell's view
 * form. `install_hooks` puts lambdas on the handle's manager-sync, sign-in and sign-out hooks that
 * call into this module, so the shell never calls it directly.
 */
#include "application/manager_sync/device_sync/sync_now.hpp"

#include <exception>

#include "application/handle/app_config/config.hpp"
#include "application/handle/app_handle.hpp"
#include "application/manager_sync/device_sync/run.hpp"
#include "application/tool_config/tools.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace {

std::string_view app_version(const handle::AppHandle& app) {
    // Without a loaded configuration the version compiled into the application is reported
    // instead.
    return app.config ? app.config->version : handle::app_config::kVersion;
}

SyncResult one_pass(const handle::AppHandle& app) {
    // Anything thrown while detecting or syncing becomes this pass's error text, so
    // `run_coalesced` always gets a result back.
    try {
        auto paths = tool_config::ToolPaths::detect();
        // A failed tool location ends the pass with that error, before the machine is described or
        // the manager contacted.
        HALVIX_TRY(paths);
        const DeviceInfo device = DeviceInfo::detect(app_version(app));
        AppHandleManagerClient client(app);
        return run_once(app, client, *paths, device);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

void notify_finished(const handle::AppHandle& app) {
    // The hook is optional; an empty one means nobody is told.
    if (!app.manager_sync.on_sync_finished) return;
    try {
        app.manager_sync.on_sync_finished(app);
    } catch (...) {
        // The tray's refresh has no say in the sync's outcome.
    }
}

}  // namespace

SyncResult sync_now(const handle::AppHandle& app) {
    // Without a database, nothing is gated or run and the caller gets the unavailable text.
    if (!app.database) return std::unexpected(std::string(handle::kManagerSyncUnavailable));
    return run_coalesced(
        sync_gate(), [&] { return one_pass(app); }, [&] { return current_status(*app.database); },
        [&](const DeviceSyncStatus&) { notify_finished(app); });
}

manager_sync::device_sync::DeviceSyncStatusView to_view(const DeviceSyncStatus& status) {
    manager_sync::device_sync::DeviceSyncStatusView view;
    view.json = status.to_json();
    view.tools = status.tools;
    view.desktop = status.desktop;
    view.cowork_capture = status.cowork_content_capture;
    view.copilot_policy = status.copilot_policy;
    return view;
}

void install_hooks(handle::AppHandle& app) {
    using View = std::expected<manager_sync::device_sync::DeviceSyncStatusView, std::string>;
    // Turns a sync result into the shell's view; an error text passes through unchanged.
    const auto viewed = [](const SyncResult& status) -> View {
        HALVIX_TRY(status);
        return to_view(*status);
    };
    app.manager_sync.current_status = [viewed](infrastructure::sqlite::DesktopDatabase& db) {
        return viewed(current_status(db));
    };
    app.manager_sync.sync_now = [viewed](const handle::AppHandle& handle) { return viewed(sync_now(handle)); };
    app.sign_in_hooks.on_signed_in = [](infrastructure::sqlite::DesktopDatabase& db) { return on_signed_in(db); };
    // The sign-in only starts the sync, so its status or error is discarded here.
    app.sign_in_hooks.sync_now = [](const handle::AppHandle& handle) { (void)sync_now(handle); };
    app.sign_out_hooks.sign_out_cleanup = [](infrastructure::sqlite::DesktopDatabase& db) {
        return sign_out_cleanup(db);
    };
}

}  // namespace halvix::application::manager_sync::device_sync
