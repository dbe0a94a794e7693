#include "commands/auth.hpp"

#include "application/auth/login.hpp"
#include "application/auth/refresh.hpp"
#include "application/auth/state.hpp"
#include "application/auth/user_profile.hpp"
#include "common/try.hpp"

namespace halvix::commands::auth {

using common::json::OrderedJson;

Result auth_is_authenticated(const application::AppHandle& app, const Args&) {
    auto token = application::auth::get_valid_access_token(app);
    if (token) return OrderedJson(true);
    if (application::auth::is_auth_required(token.error())) return OrderedJson(false);
    return std::unexpected(std::move(token.error().text));
}

Result auth_login(const application::AppHandle& app, const Args&) {
    auto url = application::auth::start_login(app);
    HALVIX_TRY(url);
    return OrderedJson(std::move(*url));
}

Result auth_cancel_login(const application::AppHandle& app, const Args&) {
    app.auth->cancel();
    return OrderedJson(nullptr);
}

Result auth_get_profile(const application::AppHandle& app, const Args&) {
    auto profile = application::auth::get_profile(app);
    HALVIX_TRY(profile);
    return application::auth::to_json(*profile);
}

}  // namespace halvix::commands::auth
