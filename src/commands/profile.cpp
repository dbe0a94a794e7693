/*
 * The profile commands delegate to the sign-in profile and connect-link operations and serialise
 * their results. The organisation-code body dereferences the text that the dispatcher has already
 * read.
 */
#include "commands/profile.hpp"

#include "application/sign_in/connect_link.hpp"
#include "application/sign_in/profile.hpp"
#include "common/try.hpp"

namespace halvix::commands::profile {

using common::json::OrderedJson;

Result get_profile_state(const application::handle::AppHandle& app, const Args&) {
    // The database is dereferenced unchecked. The table requires Database for this command, so the
    // dispatcher refuses the call before a null pointer can reach this line.
    auto state = application::sign_in::profile::get_profile_state(*app.database);
    HALVIX_TRY(state);
    return application::sign_in::profile::to_json(*state);
}

Result connection_target_status(const application::handle::AppHandle& app, const Args&) {
    auto status = application::sign_in::connect_link::connection_target_status(app);
    HALVIX_TRY(status);
    return application::sign_in::connect_link::to_json(*status);
}

Result connect_with_organization_code(const application::handle::AppHandle& app, const Args& args) {
    auto outcome = application::sign_in::connect_link::connect_by_organization_code(app, *args.text);
    HALVIX_TRY(outcome);
    return application::sign_in::connect_link::to_json(*outcome);
}

Result desktop_session_get(const application::handle::AppHandle& app, const Args&) {
    // If the hook was never filled, the call answers the unavailable text instead of calling an
    // empty function.
    if (!app.manager_sync.desktop_session) {
        return std::unexpected(std::string(application::handle::kManagerSyncUnavailable));
    }
    return app.manager_sync.desktop_session(app);
}

}  // namespace halvix::commands::profile
