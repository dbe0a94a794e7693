/*
 * Fills the runtime hooks with thin lambdas that forward each operation to the application's own
 * implementation. Some lambdas adapt the result to the type the hook declares.
 */
#include "application/desktop_runtime/runtime_hooks.hpp"

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/manager_sync/cloud/audit_upload.hpp"
#include "application/manager_sync/cloud/catalog_sync.hpp"
#include "application/sign_in/connector_oauth.hpp"
#include "application/desktop_runtime/mcp_http_sidecar.hpp"
#include "application/manager_sync/device_sync/sync_now.hpp"
#include "common/try.hpp"

namespace halvix::application::desktop_runtime {

RuntimeHooks default_runtime_hooks() {
    RuntimeHooks hooks;
    hooks.sync_pending_audit_logs = [](const handle::AppHandle& app) { return manager_sync::cloud::sync_pending_audit_logs(app); };
    hooks.sync_manager_pii_policies = [](const handle::AppHandle& app) { return manager_sync::cloud::sync_manager_pii_policies(app); };
    hooks.refresh_session_if_needed = [](const handle::AppHandle& app) { return sign_in::auth::refresh_session_if_needed(app); };
    // Without a shared database there are no connector credentials to refresh. The hook reports
    // "nothing changed" rather than an error, so callers skip the runtime refresh.
    hooks.refresh_due_tokens = [](const handle::AppHandle& app) -> std::expected<bool, std::string> {
        if (!app.database) return false;
        sign_in::connector_oauth::RefreshOptions options;
        // The refresh runs on the application's clock, so tests that swap the clock also control
        // which tokens count as due.
        options.clock = app.clock;
        return sign_in::connector_oauth::refresh_due_tokens(*app.database, options);
    };
    // The sync status is discarded; only an error propagates through the hook.
    hooks.device_sync_now = [](const handle::AppHandle& app) -> std::expected<void, std::string> {
        auto status = manager_sync::device_sync::sync_now(app);
        HALVIX_TRY(status);
        return {};
    };
    hooks.refresh_mcp_http_runtime = [](const handle::AppHandle& app) { return refresh_mcp_http_runtime(app); };
    hooks.refresh_mcp_http_runtime_async = [](const handle::AppHandle& app) { return refresh_mcp_http_runtime_async(app); };
    return hooks;
}

}  // namespace halvix::application::desktop_runtime
