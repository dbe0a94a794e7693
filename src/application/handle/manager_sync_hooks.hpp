#pragma once
// What the desktop shell reads of manager sync: the device-sync status kept by
// the last sync, and the signed-in user's desktop session. Manager sync fills
// these in when the application is assembled; until then (or in tests that
// leave them empty) the status counts as unreadable and the session request
// fails with kManagerSyncUnavailable.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

// Defined by device sync; the shell includes its header where it reads one.
namespace halvix::application::manager_sync::device_sync {
struct DeviceSyncStatusView;
}

namespace halvix::application::handle {
struct AppHandle;

inline constexpr std::string_view kManagerSyncUnavailable = "device sync is not available";

struct ManagerSyncHooks {
    // The status on the shared database (takes its lock); an error text when it
    // cannot be read.
    std::function<std::expected<manager_sync::device_sync::DeviceSyncStatusView, std::string>(infrastructure::sqlite::DesktopDatabase&)>
        current_status;
    // The signed-in user's desktop session from the manager, as the page's JSON.
    std::function<std::expected<common::json::OrderedJson, std::string>(const AppHandle&)> desktop_session;
    // One device sync (the scheduler's runs): the status at its end, or at once
    // the current status while another caller's sync runs (that sync then runs
    // once more); an error text when the sync could not store its outcome.
    std::function<std::expected<manager_sync::device_sync::DeviceSyncStatusView, std::string>(const AppHandle&)> sync_now;
    // Called after every device-sync pass that produced a status, on the
    // syncing thread (the tray refreshes its icon and panel). Empty: nothing.
    std::function<void(const AppHandle&)> on_sync_finished;
};

}  // namespace halvix::application::handle
