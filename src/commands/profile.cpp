#include "commands/profile.hpp"

#include "application/connect_link.hpp"
#include "application/profile.hpp"
#include "common/try.hpp"

namespace halvix::commands::profile {

using common::json::OrderedJson;

Result get_profile_state(const application::AppHandle& app, const Args&) {
    auto state = application::profile::get_profile_state(*app.database);
    HALVIX_TRY(state);
    return application::profile::to_json(*state);
}

Result connection_target_status(const application::AppHandle& app, const Args&) {
    auto status = application::connect_link::connection_target_status(app);
    HALVIX_TRY(status);
    return application::connect_link::to_json(*status);
}

Result connect_with_organization_code(const application::AppHandle& app, const Args& args) {
    auto outcome = application::connect_link::connect_by_organization_code(app, *args.text);
    HALVIX_TRY(outcome);
    return application::connect_link::to_json(*outcome);
}

Result desktop_session_get(const application::AppHandle& app, const Args&) {
    if (!app.manager_sync.desktop_session) {
        return std::unexpected(std::string(application::kManagerSyncUnavailable));
    }
    return app.manager_sync.desktop_session(app);
}

}  // namespace halvix::commands::profile
