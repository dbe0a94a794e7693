#pragma once
// What the desktop shell reads of manager sync: the device-sync status kept by
// the last sync, and the signed-in user's desktop session. Manager sync fills
// these in when the application is assembled; until then (or in tests that
// leave them empty) the status counts as unreadable and the session request
// fails with kManagerSyncUnavailable.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::application {
struct AppHandle;

inline constexpr std::string_view kManagerSyncUnavailable = "device sync is not available";

// The device-sync status as the shell uses it: the JSON the page receives, and
// the stored values the tray and the install commands read.
struct DeviceSyncStatusView {
    // The page's form of the status: state, detail, organizationName, tools,
    // lastCheckedAt, preparing, desktop (in this order).
    common::json::OrderedJson json = common::json::OrderedJson::object();
    // The stored per-tool reports.
    tool_config::ReportsMap tools;
    // The desktop behaviour stored with an applied policy; none before one.
    std::optional<tool_config::DesktopBehavior> desktop;
    // The unsent Cowork capture list and the Copilot policy of the last sync.
    std::optional<std::vector<tool_config::ContentCapture>> cowork_capture;
    std::optional<tool_config::CopilotPolicy> copilot_policy;
};

struct ManagerSyncHooks {
    // The status on the shared database (takes its lock); an error text when it
    // cannot be read.
    std::function<std::expected<DeviceSyncStatusView, std::string>(infrastructure::sqlite::DesktopDatabase&)>
        current_status;
    // The signed-in user's desktop session from the manager, as the page's JSON.
    std::function<std::expected<common::json::OrderedJson, std::string>(const AppHandle&)> desktop_session;
    // One device sync (the scheduler's runs): the status at its end, or at once
    // the current status while another caller's sync runs (that sync then runs
    // once more); an error text when the sync could not store its outcome.
    std::function<std::expected<DeviceSyncStatusView, std::string>(const AppHandle&)> sync_now;
    // Called after every device-sync pass that produced a status, on the
    // syncing thread (the tray refreshes its icon and panel). Empty: nothing.
    std::function<void(const AppHandle&)> on_sync_finished;
};

}  // namespace halvix::application
