/*
 * Requests the desktop-session endpoint through request_manager_without_reauthentication with no
 * body, normalizes the reply, and stores its identity in the application's database; the first
 * failing step's error text is returned instead of the session.
 */
#include "application/cloud/desktop_session.hpp"

#include "application/app_handle.hpp"
#include "application/cloud/manager_client.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::cloud {

std::expected<common::json::Json, std::string> fetch_desktop_session(const AppHandle& app) {
    const auto& endpoint = infrastructure::cloud::kDesktopSession;
    auto body = request_manager_without_reauthentication(app, endpoint.method, endpoint.path, std::nullopt);
    if (!body) return std::unexpected(std::move(body.error()));
    auto session = infrastructure::cloud::normalize_desktop_session(*body);
    if (!session) return std::unexpected(std::move(session.error()));
    // The session is returned only after its identity is stored, so a failed store also drops an
    // otherwise valid session.
    if (auto stored = infrastructure::cloud::persist_desktop_session_identity(*app.database, *session); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return session;
}

}  // namespace halvix::application::cloud
