#pragma once
// The operations that the background schedulers, the recovery after resume and
// the tool-search warm-up drive, each named after the operation it stands for.
// default_runtime_hooks() fills in the application's own; an empty hook stands
// for an operation that is not there. Tests pass recording fakes instead.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <type_traits>

#include "common/error.hpp"
#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::desktop_runtime {

template <class T, class E = std::string>
using Operation = std::function<std::expected<T, E>(const handle::AppHandle& app)>;

struct RuntimeHooks {
    // manager_sync::cloud::sync_pending_audit_logs: the run's result object.
    Operation<common::json::Json> sync_pending_audit_logs;
    // manager_sync::device_sync::sync_now: only whether it failed matters (the status updates the tray itself).
    Operation<void> device_sync_now;
    // manager_sync::cloud::sync_manager_pii_policies: the count of store updates.
    Operation<std::size_t> sync_manager_pii_policies;
    // sign_in::auth::refresh_session_if_needed: whether the session was refreshed.
    Operation<bool, common::Error> refresh_session_if_needed;
    // sign_in::connector_oauth::refresh_due_tokens on the shared database: whether a credential changed.
    Operation<bool> refresh_due_tokens;
    // desktop_runtime::refresh_mcp_http_runtime (blocking) and its form on the blocking pool.
    Operation<void> refresh_mcp_http_runtime;
    Operation<void> refresh_mcp_http_runtime_async;
};

// The operations of this application (see above for those still empty).
RuntimeHooks default_runtime_hooks();

// Runs a hook; an empty one succeeds with the value-initialised result.
template <class T>
std::expected<T, std::string> run_hook(const Operation<T>& hook, const handle::AppHandle& app) {
    if (!hook) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return T{};
        }
    }
    return hook(app);
}

}  // namespace halvix::application::desktop_runtime
