#pragma once
// The device-sync status as the desktop shell reads it through the handle's
// manager-sync hooks.
#include <optional>
#include <vector>

#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"

namespace halvix::application::manager_sync::device_sync {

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

}  // namespace halvix::application::manager_sync::device_sync
