#pragma once
// The fetch of the desktop session for the page (the command that asks for it):
// GET /api/desktop/v1/session without re-authentication on 401, the reply
// normalised, the identity settings stored, the normalised session returned.
#include <expected>
#include <string>

#include "common/json.hpp"
#include "infrastructure/cloud/desktop_session.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::cloud {

// The manager client's texts pass through unchanged; a reply of the wrong shape
// gives "管理サーバーからの応答フォーマットが不正です" and changes no setting; a
// store failure gives its text (settings written before it stay).
std::expected<common::json::Json, std::string> fetch_desktop_session(const handle::AppHandle& app);

}  // namespace halvix::application::manager_sync::cloud
