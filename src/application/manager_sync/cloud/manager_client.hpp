#pragma once
// The manager client: the one path by which the application talks to the
// organisation's manager (and to the product's public API) with the user's
// sign-in session.
//
// `request_authenticated` fetches a valid bearer token, sends one request and
// reads the reply as JSON. A lost session becomes the shared "AUTH_REQUIRED"
// failure (code AuthRequired), and the page hears "auth-session-expired" once per expiry: the notice
// flag of `AuthState` is set by the first expiry signal and cleared by the next
// 2xx reply. On top of it sit three manager operations that resolve the
// manager URL from the setting "managerUrl" and differ in how they treat 401
// and other non-2xx replies:
//
//   request_manager_response                   re-authenticate on 401; any other status is a reply
//   request_manager                            re-authenticate on 401; non-2xx is an error text
//   request_manager_without_reauthentication   401 is an ordinary non-2xx error text, no event
//
// Paths come from infrastructure/cloud/endpoints.hpp. The device endpoints do
// not use this path (they carry a DPoP proof; see the device API).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "infrastructure/cloud/endpoints.hpp"
#include "infrastructure/cloud/manager_reply.hpp"
#include "platform/http/client.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::cloud {

using infrastructure::cloud::ManagerReply;
using infrastructure::cloud::parse_response_body;
using infrastructure::cloud::server_message;
using Method = platform::http::Method;

// Bearer token, request, reply. Fails with the bearer getter's failure (the
// event goes out once when it is a lost session), with "API通信に失敗しました: {}"
// when sending or receiving the reply head failed (a time-out's text contains
// "timed out"), with a lost session (kAuthRequired) for a 401 while
// `reauthenticate_on_401`, or
// with the read error's text when the body could not be read. Every other
// status is returned as a reply.
std::expected<ManagerReply, common::Error> request_authenticated(const handle::AppHandle& app, Method method,
                                                                 std::string_view url,
                                                                 const std::optional<common::json::Json>& body,
                                                                 bool reauthenticate_on_401);

// The manager's API base followed by `path` (which begins with "/"): the setting
// "managerUrl" as a target (sign_in::profile::read_manager_target). Fails with its
// text or "管理サーバーURLが設定されていません".
std::expected<std::string, std::string> manager_url_for(const handle::AppHandle& app, std::string_view path);

// request_authenticated on the manager URL of `path`, re-authenticating on 401.
std::expected<ManagerReply, common::Error> request_manager_response(const handle::AppHandle& app, Method method,
                                                                    std::string_view path,
                                                                    const std::optional<common::json::Json>& body);

// request_manager_response; a non-2xx reply fails with its acceptable `error`
// text, else "管理サーバーへのリクエストに失敗しました（{status}）".
std::expected<common::json::Json, std::string> request_manager(const handle::AppHandle& app, Method method,
                                                               std::string_view path,
                                                               const std::optional<common::json::Json>& body);

// The same with re-authentication off: a 401 is an ordinary failure, without
// "AUTH_REQUIRED" and without the event.
std::expected<common::json::Json, std::string> request_manager_without_reauthentication(
    const handle::AppHandle& app, Method method, std::string_view path, const std::optional<common::json::Json>& body);

// Sends "auth-session-expired" with `message` unless it was already sent for
// the current expiry.
void emit_session_expired_once(const handle::AppHandle& app, std::string_view message);

}  // namespace halvix::application::manager_sync::cloud
