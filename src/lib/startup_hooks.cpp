/*
 * Fills the start-up hooks with lambdas that forward to the desktop runtime, device-sync and
 * tool-search operations, and wraps env.complete_handle so the handle gets the sidecar state and
 * the tray's refresh after a device sync. One McpHttpSidecarState is shared by the stop hook and
 * the handle. It changes env in place, so it must be called before run(env) takes the environment.
 */
#include "lib/startup_hooks.hpp"

#include <memory>
#include <utility>

#include "application/desktop_runtime/mcp_http_sidecar.hpp"
#include "application/desktop_runtime/schedulers.hpp"
#include "application/manager_sync/device_sync/sync_now.hpp"
#include "application/desktop_runtime/tool_search.hpp"
#include "application/desktop_shell/tray/panel.hpp"
#include "common/sleeper.hpp"
#include "platform/memory.hpp"

namespace halvix::lib::startup {

using namespace halvix::application;

namespace runtime = desktop_runtime;

namespace {
// How long after the setup the memory only start-up used is given back.
constexpr std::chrono::seconds kStartupSettles{20};
}  // namespace

void use_application_background(Environment& env) {
    // The same object is captured by the stop hook and stored on the handle in complete_handle, so
    // both reach one state.
    auto sidecar = std::make_shared<runtime::McpHttpSidecarState>();
    BackgroundHooks& hooks = env.hooks;
    hooks.start_mcp_http_sidecar_in_background = [](const handle::AppHandle& app, std::stop_token) {
        runtime::start_mcp_http_sidecar_in_background(app);
    };
    hooks.stop_mcp_http_sidecar = [sidecar] { sidecar->end(); };
    hooks.sync_pii_policies_at_startup = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::sync_pii_policies_at_startup(app, std::move(stop));
    };
    hooks.start_pii_policy_sync_scheduler = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::start_pii_policy_sync_scheduler(app, std::move(stop));
    };
    hooks.start_auth_refresh_scheduler = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::start_auth_refresh_scheduler(app, std::move(stop));
    };
    hooks.start_audit_sync_scheduler = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::start_audit_sync_scheduler(app, std::move(stop));
    };
    hooks.start_device_sync_scheduler = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::start_device_sync_scheduler(app, std::move(stop));
    };
    hooks.watch_for_resume = [](const handle::AppHandle& app, std::stop_token stop) {
        runtime::watch_for_resume(app, std::move(stop));
    };
    hooks.recover_after_resume = [](const handle::AppHandle& app, std::stop_token stop) {
        (void)runtime::recover_after_resume(app, std::move(stop));
    };
    hooks.release_memory_after_startup = [](const handle::AppHandle&, std::stop_token stop) {
        // Waits kStartupSettles (20 seconds) against the stop token; memory is released only when
        // sleep_for returns true.
        if (common::sleeper::real_sleeper().sleep_for(kStartupSettles, stop)) platform::memory::release_idle_memory();
    };
    hooks.start_warm = [](const handle::AppHandle& app, std::int64_t server_id) { desktop_runtime::tool_search::start_warm(app, server_id); };
    hooks.sync_now = [](const handle::AppHandle& app) { (void)manager_sync::device_sync::sync_now(app); };

    // The earlier completion is moved into the capture and called last, so it sees these two
    // fields already set and can still replace them; an empty earlier one is skipped.
    env.complete_handle = [sidecar, earlier = std::move(env.complete_handle)](handle::AppHandle& app) {
        app.mcp_sidecar = sidecar;
        app.manager_sync.on_sync_finished = [](const handle::AppHandle& handle) { desktop_shell::tray::on_sync_finished(handle); };
        if (earlier) earlier(app);
    };
}

}  // namespace halvix::lib::startup
