/*
 * Sends authenticated requests to the manager: the URL comes from the stored manager target, the
 * bearer token from sign-in, and the reply status is then classified. The auth state's
 * session-expired flag makes the page see one expiry event per expiry: it is set when the event is
 * emitted and cleared by any 2xx reply. request_manager and
 * request_manager_without_reauthentication reduce the reply to its body or an error text through
 * judged.
 */
#include "application/manager_sync/cloud/manager_client.hpp"

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/profile.hpp"
#include "common/try.hpp"
#include "infrastructure/cloud/transport.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::manager_sync::cloud {

namespace json = common::json;
namespace remote = infrastructure::cloud;

namespace {

// Errors keep their text, a non-2xx reply becomes remote::non_success_text, and a success yields
// the body.
std::expected<json::Json, std::string> judged(std::expected<ManagerReply, common::Error> reply) {
    if (!reply) return std::unexpected(std::move(reply.error().text));
    if (reply->is_success()) return std::move(reply->body);
    return std::unexpected(remote::non_success_text(*reply));
}

}  // namespace

void emit_session_expired_once(const handle::AppHandle& app, std::string_view message) {
    // exchange returns the earlier value, so only the caller that turns the flag from false to
    // true emits; the rest return until a 2xx reply clears it.
    if (app.auth->session_expired_notice().exchange(true, std::memory_order_seq_cst)) return;
    app.emit_event(remote::kSessionExpiredEvent, json::Json(std::string(message)));
}

std::expected<ManagerReply, common::Error> request_authenticated(const handle::AppHandle& app, Method method,
                                                                 std::string_view url,
                                                                 const std::optional<json::Json>& body,
                                                                 bool reauthenticate_on_401) {
    // When the token cannot be had, the error is returned with its code, so callers such as the
    // audit upload can test for AuthRequired; the notice goes out only when sign-in is required.
    auto token = sign_in::auth::get_valid_bearer_token(app);
    if (!token) {
        if (sign_in::auth::is_auth_required(token.error())) emit_session_expired_once(app, token.error().text);
        return std::unexpected(std::move(token.error()));
    }

    remote::ManagerHttpRequest request;
    request.method = method;
    request.url = std::string(url);
    request.bearer = std::move(*token);
    request.body = body;
    request.timeout = app.manager_request_timeout;
    auto response = remote::send(request);

    // The status rules hold as soon as the reply head arrived, even when its body
    // then could not be read.
    std::optional<std::uint16_t> status;
    // The status comes from a complete response, or from an error whose reply head had arrived.
    if (response) {
        status = response->status;
    } else if (response.error().reply_started) {
        status = response.error().status;
    }
    // No status at all means the transport failed; its message gets kTransportFailedPrefix.
    if (!status) return std::unexpected(std::string(remote::kTransportFailedPrefix) + response.error().message);
    // Only with reauthenticate_on_401 does a 401 become the auth-required error; without it the
    // 401 is returned as a reply like any other status.
    if (*status == 401 && reauthenticate_on_401) {
        emit_session_expired_once(app, remote::kAuthRequired);
        return std::unexpected(sign_in::auth::auth_required_error());
    }
    // A 2xx clears the notice even when the body then could not be read.
    if (*status >= 200 && *status <= 299) app.auth->session_expired_notice().store(false, std::memory_order_seq_cst);
    // The head arrived but the body could not be read: the transport's message is returned without
    // the prefix.
    if (!response) return std::unexpected(std::move(response.error().message));
    return ManagerReply{*status, parse_response_body(*status, response->body)};
}

std::expected<std::string, std::string> manager_url_for(const handle::AppHandle& app, std::string_view path) {
    auto target = sign_in::profile::read_manager_target(*app.database);
    HALVIX_TRY(target);
    // No stored manager target gives kManagerUrlMissing before any token is requested.
    if (!*target) return std::unexpected(std::string(remote::kManagerUrlMissing));
    return (*target)->endpoint(path);
}

std::expected<ManagerReply, common::Error> request_manager_response(const handle::AppHandle& app, Method method,
                                                                    std::string_view path,
                                                                    const std::optional<json::Json>& body) {
    auto url = manager_url_for(app, path);
    HALVIX_TRY(url);
    return request_authenticated(app, method, *url, body, true);
}

std::expected<json::Json, std::string> request_manager(const handle::AppHandle& app, Method method, std::string_view path,
                                                       const std::optional<json::Json>& body) {
    return judged(request_manager_response(app, method, path, body));
}

std::expected<json::Json, std::string> request_manager_without_reauthentication(
    const handle::AppHandle& app, Method method, std::string_view path, const std::optional<json::Json>& body) {
    auto url = manager_url_for(app, path);
    HALVIX_TRY(url);
    return judged(request_authenticated(app, method, *url, body, false));
}

}  // namespace halvix::application::manager_sync::cloud
