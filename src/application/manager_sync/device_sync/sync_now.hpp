#pragma once
// The entry point of every device sync, and how the rest of the application
// reaches device sync: the sign-in's sync after a completed sign-in, the
// scheduler, the panel's status and the sign-out's clean-up.
#include "application/manager_sync/device_sync/gate.hpp"
#include "application/handle/manager_sync_hooks.hpp"
#include "application/manager_sync/device_sync/status_view.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::device_sync {

// One device sync on the application's database against the manager of its
// organisation profile. While another caller's sync runs: the current status at
// once, and that sync runs once more. Otherwise passes until no request came
// during the last one; each pass locates the AI tools' files, describes this
// machine and runs one sync, and each pass that gave a status calls
// `app.manager_sync.on_sync_finished`. The last pass's status, or its error text.
SyncResult sync_now(const handle::AppHandle& app);

// The status as the shell reads it.
manager_sync::device_sync::DeviceSyncStatusView to_view(const DeviceSyncStatus& status);

// Fills in device sync's hooks of the handle: the status and the sync of
// `manager_sync`, the sign-in's `on_signed_in` and sync after sign-in (a
// detached sync whose result is dropped), and the sign-out's clean-up.
// `manager_sync.on_sync_finished` and the other hooks are left as they are.
void install_hooks(handle::AppHandle& app);

}  // namespace halvix::application::manager_sync::device_sync
