#pragma once
// Commands of the module "auth": browser sign-in and the signed-in user.
#include "commands/dispatcher.hpp"

namespace halvix::commands::auth {

Result auth_is_authenticated(const application::handle::AppHandle& app, const Args& args);
Result auth_login(const application::handle::AppHandle& app, const Args& args);
Result auth_cancel_login(const application::handle::AppHandle& app, const Args& args);
Result auth_get_profile(const application::handle::AppHandle& app, const Args& args);

}  // namespace halvix::commands::auth
