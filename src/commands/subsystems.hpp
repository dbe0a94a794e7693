#pragma once
// Connects the commands to the subsystems below them: fills the hooks of an
// application handle that the sign-in, the sign-out and the panel's status and
// session commands call with manager sync's and the AI tool configuration's real
// operations. Start-up calls it once on the handle it builds, before the page's
// commands are dispatched; tests that run the commands end to end call it too.
//
// Filled: device sync's hooks (its stored status, sync_now, the sync after a
// sign-in, its parts of the sign-in and the sign-out), manager_sync.desktop_session
// (the manager's desktop session, normalised and its identity settings stored)
// and sign_out_hooks.revert_tools (the tools' revert on the blocking pool). The
// tool-search warm-up is left to the subsystem that owns it.
#include "application/handle/app_handle.hpp"
#include "application/handle/manager_sync_hooks.hpp"

namespace halvix::commands {

void connect_subsystems(application::handle::AppHandle& app);

}  // namespace halvix::commands
