#include "commands/subsystems.hpp"

#include <utility>

#include "application/auth/sign_out.hpp"
#include "application/cloud/desktop_session.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::commands {

namespace device_sync = application::device_sync;
using infrastructure::sqlite::DesktopDatabase;

application::DeviceSyncStatusView status_view(const device_sync::DeviceSyncStatus& status) {
    application::DeviceSyncStatusView view;
    view.json = status.to_json();
    view.tools = status.tools;
    view.desktop = status.desktop;
    view.cowork_capture = status.cowork_content_capture;
    view.copilot_policy = status.copilot_policy;
    return view;
}

void connect_subsystems(application::AppHandle& app) {
    app.manager_sync.current_status =
        [](DesktopDatabase& db) -> std::expected<application::DeviceSyncStatusView, std::string> {
        auto status = device_sync::current_status(db);
        if (!status) return std::unexpected(std::move(status.error()));
        return status_view(*status);
    };
    app.manager_sync.desktop_session =
        [](const application::AppHandle& handle) -> std::expected<common::json::OrderedJson, std::string> {
        auto session = application::cloud::fetch_desktop_session(handle);
        if (!session) return std::unexpected(std::move(session.error()));
        return common::json::OrderedJson(*session);
    };
    app.sign_in_hooks.on_signed_in = [](DesktopDatabase& db) { return device_sync::on_signed_in(db); };
    app.sign_out_hooks.revert_tools = [](const application::AppHandle& handle) {
        return application::auth::revert_tool_settings_in_background(handle);
    };
    app.sign_out_hooks.sign_out_cleanup = [](DesktopDatabase& db) { return device_sync::sign_out_cleanup(db); };
}

}  // namespace halvix::commands
