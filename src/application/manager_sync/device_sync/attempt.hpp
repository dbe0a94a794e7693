#pragma once
// One device sync attempt: registration with the manager the user is signed in
// to, telemetry-token renewal, the desktop policy fetch and its application to
// the AI tools, the Copilot token file, the status report and the Copilot token.
// Every failure is returned as the `Stop` that ends the attempt; every write goes
// through the run's `Session`, so a sign-out during the attempt stops its writes.
#include <expected>

#include "application/manager_sync/device_sync/api.hpp"
#include "application/manager_sync/device_sync/bodies.hpp"
#include "application/manager_sync/device_sync/session.hpp"
#include "application/manager_sync/device_sync/status.hpp"
#include "application/tool_config/tools.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::device_sync {

struct Attempt {
    const handle::AppHandle& app;  // database, session (bearer token), clock
    ManagerClient& client;
    const Session& session;
    const tool_config::ToolPaths& paths;
    const DeviceInfo& device;
};

// The ready record of a successful attempt, or why it stopped.
std::expected<SyncRecord, Stop> sync(const Attempt& attempt);

// The Copilot policy kept from a policy: `tools.copilot` when Copilot is
// enforced, with the policy's own `overwriteForeignEndpoint` in place of the
// tool's; none otherwise.
std::optional<tool_config::CopilotPolicy> kept_copilot_policy(const tool_config::DesktopPolicy& policy);

}  // namespace halvix::application::manager_sync::device_sync
