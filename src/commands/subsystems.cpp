#include "commands/subsystems.hpp"

#include <utility>

#include "application/sign_in/auth/sign_out.hpp"
#include "application/manager_sync/cloud/desktop_session.hpp"
#include "application/manager_sync/device_sync/sync_now.hpp"
#include "common/try.hpp"

namespace halvix::commands {

void connect_subsystems(application::handle::AppHandle& app) {
    // Device sync: its status, the sync itself (after a sign-in too), and its
    // parts of the sign-in and the sign-out.
    application::manager_sync::device_sync::install_hooks(app);
    app.manager_sync.desktop_session =
        [](const application::handle::AppHandle& handle) -> std::expected<common::json::OrderedJson, std::string> {
        auto session = application::manager_sync::cloud::fetch_desktop_session(handle);
        HALVIX_TRY(session);
        return common::json::OrderedJson(*session);
    };
    app.sign_out_hooks.revert_tools = [](const application::handle::AppHandle& handle) {
        return application::sign_in::auth::revert_tool_settings_in_background(handle);
    };
}

}  // namespace halvix::commands
