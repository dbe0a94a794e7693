#include "application/desktop_runtime/runtime_hooks.hpp"

#include "application/app_handle.hpp"
#include "application/auth/refresh.hpp"
#include "application/cloud/audit_upload.hpp"
#include "application/cloud/catalog_sync.hpp"
#include "application/connector_oauth.hpp"
#include "application/desktop_runtime/mcp_http_sidecar.hpp"
#include "application/device_sync/sync_now.hpp"
#include "common/try.hpp"

namespace halvix::application::desktop_runtime {

RuntimeHooks default_runtime_hooks() {
    RuntimeHooks hooks;
    hooks.sync_pending_audit_logs = [](const AppHandle& app) { return cloud::sync_pending_audit_logs(app); };
    hooks.sync_manager_pii_policies = [](const AppHandle& app) { return cloud::sync_manager_pii_policies(app); };
    hooks.refresh_session_if_needed = [](const AppHandle& app) { return auth::refresh_session_if_needed(app); };
    hooks.refresh_due_tokens = [](const AppHandle& app) -> std::expected<bool, std::string> {
        if (!app.database) return false;
        connector_oauth::RefreshOptions options;
        options.clock = app.clock;
        return connector_oauth::refresh_due_tokens(*app.database, options);
    };
    hooks.device_sync_now = [](const AppHandle& app) -> std::expected<void, std::string> {
        auto status = device_sync::sync_now(app);
        HALVIX_TRY(status);
        return {};
    };
    hooks.refresh_mcp_http_runtime = [](const AppHandle& app) { return refresh_mcp_http_runtime(app); };
    hooks.refresh_mcp_http_runtime_async = [](const AppHandle& app) { return refresh_mcp_http_runtime_async(app); };
    return hooks;
}

}  // namespace halvix::application::desktop_runtime
