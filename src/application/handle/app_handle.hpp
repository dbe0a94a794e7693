#pragma once
// The application handle: the shared state that commands, background tasks and
// the sign-in reach, plus the services of the window shell they use. It is
// cheap to copy (shared pointers); a background task takes a copy.
//
// The desktop shell builds the one handle at start-up; tests build their own
// with recording fakes in the function members.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "application/handle/app_config/config.hpp"
#include "application/handle/sign_in_hooks.hpp"
#include "application/handle/desktop_services.hpp"
#include "application/handle/launch_mode.hpp"
#include "application/handle/manager_sync_hooks.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/logging.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

// The subsystems' shared states, held here and known by name only.
namespace halvix::application::sign_in::auth {
class AuthState;
}
namespace halvix::application::sign_in::auth_flow_gate {
class AuthFlowGate;
}
namespace halvix::application::sign_in::connector_oauth {
class ConnectorOAuthState;
}
namespace halvix::application::desktop_shell::tray {
class TrayState;
}
namespace halvix::application::desktop_runtime {
class McpHttpSidecarState;
}

namespace halvix::application::handle {

class BackgroundTasks;
class BlockingPool;

// A named event to the page with its JSON payload. Delivery failures are the
// emitter's to swallow; no caller acts on them.
using EmitEvent = std::function<void(std::string_view name, const common::json::Json& payload)>;

// What null means is said once, at each member. "Required" members are set by
// start-up before anything runs; a test leaves one null only when the code it
// drives never reaches it.
struct AppHandle {
    // The shared database. Required; the tray's status, the tool-search
    // warm-up and the sign-out's clean-up treat null as nothing stored.
    std::shared_ptr<infrastructure::sqlite::DesktopDatabase> database;
    // The sign-in state and stored session. Required; the MCP runtime's
    // projection treats null as signed out.
    std::shared_ptr<sign_in::auth::AuthState> auth;
    // The gate that keeps a sign-in and an update install apart. Required.
    std::shared_ptr<sign_in::auth_flow_gate::AuthFlowGate> flow_gate;
    // The connectors' OAuth refresh state. Required.
    std::shared_ptr<sign_in::connector_oauth::ConnectorOAuthState> connector_oauth;
    // The application log; null: nothing is logged.
    std::shared_ptr<const infrastructure::logging::LogState> log;
    // The compiled-in configuration built at start-up (tests set their own
    // endpoints here); null: app_config::compiled_in().
    std::shared_ptr<const app_config::AppConfig> config;
    // How the application was started; null: not registered.
    std::shared_ptr<const LaunchMode> launch_mode;
    // The panel's anchor and the login-item flag; null: no tray.
    std::shared_ptr<desktop_shell::tray::TrayState> tray_state;
    // Where detached tasks run (the sign-in task, the device sync after it, the
    // page's asynchronous commands); null: the callers run the work themselves,
    // inline (links, the warm-up) or, for the sidecar's start, on a thread of its own.
    std::shared_ptr<BackgroundTasks> tasks;
    // Where blocking work runs while a task waits for it; null: such work
    // fails with kBlockingTaskCancelled, but the runtime refresh runs inline.
    std::shared_ptr<BlockingPool> blocking;
    // The HTTP sidecar's supervisor; null: not registered (refreshes fail).
    std::shared_ptr<desktop_runtime::McpHttpSidecarState> mcp_sidecar;
    // Events to the page; empty: nothing is sent.
    EmitEvent emit;
    // The window shell's services: window, tray, deep links, dialogs, panel,
    // login item, single instance, process control, updater, opener.
    DesktopServices desktop;
    // Device-sync status and desktop session (manager sync).
    ManagerSyncHooks manager_sync;
    SignInHooks sign_in_hooks;
    SignInLimits sign_in_limits;
    SignOutHooks sign_out_hooks;
    // Bound of each whole request to the manager (tests shorten it).
    std::chrono::milliseconds manager_request_timeout{std::chrono::seconds(30)};
    // The wall clock when null.
    const common::time::Clock* clock = nullptr;

    [[nodiscard]] const app_config::AppConfig& configuration() const {
        return config ? *config : app_config::compiled_in();
    }
    [[nodiscard]] const common::time::Clock& wall_clock() const {
        return clock != nullptr ? *clock : common::time::system_clock();
    }
    // Emits when an emitter is set; any failure is ignored.
    void emit_event(std::string_view name, const common::json::Json& payload) const noexcept {
        if (!emit) return;
        try {
            emit(name, payload);
        } catch (...) {
        }
    }
};

// Appends a line to the application log, stamped by the handle's clock; nothing
// when the handle has no log. Never throws.
void log(const AppHandle& app, infrastructure::logging::Level level, std::string_view message,
         std::optional<common::json::Json> context = std::nullopt) noexcept;

}  // namespace halvix::application::handle
