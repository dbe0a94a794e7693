/*
 * Implements the tray commands on top of the handle's desktop services, status readers and
 * tool-config installers. Blocking installs go through on_blocking_pool, whose result is a nested
 * expected: the outer error comes from the pool, the inner one from the installer, and the code
 * unwraps both in turn. Bodies that dereference launch_mode or database rely on the dispatcher's
 * state check. Panel and process are checked here because no State covers them.
 */
#include "commands/tray.hpp"

#include "application/sign_in/auth/sign_out.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/sign_in/profile.hpp"
#include "application/tool_config/copilot.hpp"
#include "application/tool_config/cowork_profile.hpp"
#include "application/desktop_shell/tray/status.hpp"
#include "commands/shell.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::commands::tray {

using common::json::OrderedJson;
namespace tray_status = application::desktop_shell::tray;

namespace {

// Runs a job on the blocking pool and waits; the pool's text when it failed.
template <class F>
auto on_blocking_pool(const application::handle::AppHandle& app, F&& job) {
    using R = decltype(app.blocking->run(std::forward<F>(job)));
    // Without a pool the job never runs. The result carries the cancellation text and has the same
    // type as a real run, so callers unwrap it the same way.
    if (!app.blocking) return R(std::unexpect, std::string(application::handle::kBlockingTaskCancelled));
    return app.blocking->run(std::forward<F>(job));
}

}  // namespace

Result tray_get_launch_mode(const application::handle::AppHandle& app, const Args&) { return app.launch_mode->to_json(); }

Result tray_get_status(const application::handle::AppHandle& app, const Args&) {
    auto status = tray_status::status_in_background(app);
    HALVIX_TRY(status);
    return status->to_json();
}

Result tray_set_panel_height(const application::handle::AppHandle& app, const Args& args) {
    if (!app.desktop.panel) return std::unexpected(std::string(kNoPanelWindow));
    auto resized = app.desktop.panel->set_panel_height(*args.number);
    HALVIX_TRY(resized);
    return OrderedJson(nullptr);
}

Result tray_hide_panel(const application::handle::AppHandle& app, const Args&) {
    if (app.desktop.panel) app.desktop.panel->hide_panel();
    return OrderedJson(nullptr);
}

Result tray_quit(const application::handle::AppHandle& app, const Args&) {
    // Personal mode skips the behaviour check and may always quit if process control exists. In
    // any other mode, a false behaviour result refuses the quit.
    const bool personal = app.launch_mode->kind == application::handle::LaunchMode::Kind::PersonalUnsupported;
    if (!personal && !tray_status::behavior(app)) return std::unexpected(std::string(kQuitRefused));
    if (!app.desktop.process) return std::unexpected(std::string(kNoProcessControl));
    app.desktop.process->exit(0);
    return OrderedJson(nullptr);
}

Result tray_open_manager(const application::handle::AppHandle& app, const Args&) {
    auto target = application::sign_in::profile::read_manager_target(*app.database);
    HALVIX_TRY(target);
    // The read can succeed with no stored target. That empty case gets its own refusal, separate
    // from a database error.
    if (!*target) return std::unexpected(std::string(kNoManagerUrl));
    auto opened = shell::open_external_url(app.desktop.url_opener(), (*target)->api_base());
    HALVIX_TRY(opened);
    return OrderedJson(nullptr);
}

Result tray_install_cowork_profile(const application::handle::AppHandle& app, const Args&) {
    auto items = tray_status::cowork_profile_items(tray_status::read_sync_status(app));
    HALVIX_TRY(items);
    auto data_dir = app.desktop.app_data_dir();
    HALVIX_TRY(data_dir);
    // The folder and the item list are captured by value. app is captured by reference, which
    // holds because the caller waits for the pool's result.
    auto opened = on_blocking_pool(app, [&app, folder = *data_dir / "profiles", list = std::move(*items)] {
        return application::tool_config::cowork_profile::open_for_approval(folder, list, app.desktop.url_opener());
    });
    HALVIX_TRY(opened);
    // The second unwrap returns the installer's own failure text.
    if (!*opened) return std::unexpected(std::move(opened->error()));
    return OrderedJson(nullptr);
}

Result tray_install_copilot_settings(const application::handle::AppHandle& app, const Args&) {
    auto policy = tray_status::copilot_install_policy(tray_status::read_sync_status(app));
    HALVIX_TRY(policy);
    auto installed = on_blocking_pool(app, [&app, policy = std::move(*policy)] {
        return application::tool_config::copilot::install_managed_settings(policy, app.desktop.admin_runner());
    });
    HALVIX_TRY(installed);
    if (!*installed) return std::unexpected(std::move(installed->error()));
    const auto outcome = **installed;
    // Only a fresh install tells the page that tray state changed. Every outcome is returned as
    // its to_text text.
    if (outcome == application::tool_config::copilot::InstallOutcome::Installed) {
        app.emit_event(kTrayStateChanged, common::json::Json(nullptr));
    }
    return OrderedJson(application::tool_config::copilot::to_text(outcome));
}

Result tray_sign_out(const application::handle::AppHandle& app, const Args&) {
    auto result = application::sign_in::auth::sign_out(app);
    HALVIX_TRY(result);
    return application::sign_in::auth::to_json(*result);
}

}  // namespace halvix::commands::tray
