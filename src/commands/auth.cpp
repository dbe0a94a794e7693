/*
 * Adapts the sign-in operations to command bodies: each calls one auth operation, passes its error
 * text on through HALVIX_TRY and turns the success value into the JSON reply.
 */
#include "commands/auth.hpp"

#include "application/sign_in/auth/login.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth/user_profile.hpp"
#include "common/try.hpp"

namespace halvix::commands::auth {

using common::json::OrderedJson;

Result auth_is_authenticated(const application::handle::AppHandle& app, const Args&) {
    auto token = application::sign_in::auth::get_valid_access_token(app);
    if (token) return OrderedJson(true);
    // A failure that means sign-in is required answers false rather than an error. Any other token
    // failure reaches the page as its text.
    if (application::sign_in::auth::is_auth_required(token.error())) return OrderedJson(false);
    return std::unexpected(std::move(token.error().text));
}

Result auth_login(const application::handle::AppHandle& app, const Args&) {
    auto url = application::sign_in::auth::start_login(app);
    HALVIX_TRY(url);
    return OrderedJson(std::move(*url));
}

Result auth_cancel_login(const application::handle::AppHandle& app, const Args&) {
    app.auth->cancel();
    return OrderedJson(nullptr);
}

Result auth_get_profile(const application::handle::AppHandle& app, const Args&) {
    auto profile = application::sign_in::auth::get_profile(app);
    HALVIX_TRY(profile);
    return application::sign_in::auth::to_json(*profile);
}

}  // namespace halvix::commands::auth
