#pragma once
// Connects the commands to the subsystems below them: fills the hooks of an
// application handle that the sign-in, the sign-out and the panel's status and
// session commands call with manager sync's and the AI tool configuration's real
// operations. Start-up calls it once on the handle it builds, before the page's
// commands are dispatched; tests that run the commands end to end call it too.
//
// Filled: manager_sync.current_status (device sync's stored status),
// manager_sync.desktop_session (the manager's desktop session, normalised and
// its identity settings stored), sign_in_hooks.on_signed_in and
// sign_out_hooks.sign_out_cleanup (device sync's hooks), sign_out_hooks.revert_tools
// (the tools' revert on the blocking pool). The device sync after a sign-in and
// the tool-search warm-up are left to the subsystems that own them.
#include "application/app_handle.hpp"
#include "application/device_sync/status.hpp"
#include "application/manager_sync_hooks.hpp"

namespace halvix::commands {

void connect_subsystems(application::AppHandle& app);

// Device sync's status in the form the panel's commands read.
application::DeviceSyncStatusView status_view(const application::device_sync::DeviceSyncStatus& status);

}  // namespace halvix::commands
