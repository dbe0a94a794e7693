#pragma once
// Commands of the module "profile": connection target, organisation code,
// desktop session, profile state.
#include "commands/dispatcher.hpp"

namespace halvix::commands::profile {

Result get_profile_state(const application::handle::AppHandle& app, const Args& args);
Result connection_target_status(const application::handle::AppHandle& app, const Args& args);
Result connect_with_organization_code(const application::handle::AppHandle& app, const Args& args);
Result desktop_session_get(const application::handle::AppHandle& app, const Args& args);

}  // namespace halvix::commands::profile
