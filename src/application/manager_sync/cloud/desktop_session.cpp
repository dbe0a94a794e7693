/*
 * Fetches the desktop session, keeping a 401 an ordinary error rather than an expired sign-in,
 * normalises the reply, stores its identity settings and returns the normalised session.
 */
#include "application/manager_sync/cloud/desktop_session.hpp"

#include "application/handle/app_handle.hpp"
#include "application/manager_sync/cloud/manager_client.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::manager_sync::cloud {

std::expected<common::json::Json, std::string> fetch_desktop_session(const handle::AppHandle& app) {
    const auto& endpoint = infrastructure::cloud::kDesktopSession;
    auto body = request_manager_without_reauthentication(app, endpoint.method, endpoint.path, std::nullopt);
    HALVIX_TRY(body);
    auto session = infrastructure::cloud::normalize_desktop_session(*body);
    HALVIX_TRY(session);
    // A store failure returns its text instead of the session.
    HALVIX_TRY(infrastructure::cloud::persist_desktop_session_identity(*app.database, *session));
    return session;
}

}  // namespace halvix::application::manager_sync::cloud
