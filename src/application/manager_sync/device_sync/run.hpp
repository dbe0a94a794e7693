#pragma once
// One device sync run: the start under the session guard, up to three attempts
// (a lost registration and a replaced installation are each retried once), the
// local consequences of a stop, and the final record stored under the guard.
#include <expected>
#include <optional>
#include <string>

#include "application/manager_sync/device_sync/attempt.hpp"
#include "application/manager_sync/device_sync/gate.hpp"

namespace halvix::application::manager_sync::device_sync {

inline constexpr std::string_view kManagerOutdatedDetail = "管理画面の更新が必要です";
inline constexpr std::string_view kRevokedDetail = "この端末は管理者が止めています";
inline constexpr std::string_view kReregisterFailedDetail = "端末を登録し直せませんでした";

// The record stored for a stopped attempt (never `Stale`), given the record the
// run started from; a revocation also takes back the tools' settings, the Copilot
// token file, the tokens, and marks the device row revoked.
std::expected<SyncRecord, std::string> stopped_record(infrastructure::sqlite::DesktopDatabase& db,
                                                      const tool_config::ToolPaths& paths, const Stop& stop,
                                                      const std::optional<SyncRecord>& previous,
                                                      const common::time::Clock& clock);

// One run with detected tool paths and device: the status current at its end.
SyncResult run_once(const handle::AppHandle& app, ManagerClient& client, const tool_config::ToolPaths& paths,
                    const DeviceInfo& device);

}  // namespace halvix::application::manager_sync::device_sync
