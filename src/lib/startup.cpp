#include "lib/startup.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "application/sign_in/auth/sign_out.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/manager_sync/cloud/desktop_session.hpp"
#include "application/sign_in/connect_link.hpp"
#include "application/sign_in/connector_oauth.hpp"
#include "application/desktop_runtime/autostart_smoke.hpp"
#include "application/desktop_shell/desktop_ui.hpp"
#include "application/manager_sync/device_sync/status.hpp"
#include "application/handle/launch_mode.hpp"
#include "application/desktop_shell/tray/panel.hpp"
#include "application/desktop_shell/updater/shell_updater.hpp"
#include "commands/dispatcher.hpp"
#include "commands/subsystems.hpp"
#include "commands/updater.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/cloud_endpoint.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/manager_policies.hpp"
#include "platform/http/client.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "platform/secret_service.hpp"
#include "platform/stack_thread.hpp"

namespace halvix::lib::startup {

using namespace halvix::application;

namespace {

using common::json::Json;
using common::json::OrderedJson;

// A login item that cannot be located: every request fails with the reason.
class UnavailableLoginItem final : public handle::LoginItemService {
public:
    explicit UnavailableLoginItem(std::string reason) : reason_(std::move(reason)) {}
    std::expected<void, std::string> enable() override { return std::unexpected(reason_); }
    std::expected<void, std::string> disable() override { return std::unexpected(reason_); }
    std::expected<bool, std::string> is_enabled() override { return std::unexpected(reason_); }

private:
    std::string reason_;
};

void write_stream(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int fatal(const Environment& env, std::string_view text, std::string_view error) {
    env.write_err(fmt::format("{}: {}\n", text, error));
    return kFatalExitCode;
}

void spawn(const handle::AppHandle& app, const BackgroundJob& job) {
    if (!job || !app.tasks) return;
    (void)app.tasks->spawn([app, job](std::stop_token stop) { job(app, std::move(stop)); });
}

desktop_shell::desktop_integration::SocketSingleInstance* socket_instance(
    const std::shared_ptr<handle::SingleInstanceService>& service) {
    return dynamic_cast<desktop_shell::desktop_integration::SocketSingleInstance*>(service.get());
}

// The exit has begun: a later launch waits for this process to end (or for
// the image a restart starts) instead of handing itself to an ending one.
void stop_taking_launches(const std::shared_ptr<handle::SingleInstanceService>& service) {
    if (auto* socket = socket_instance(service)) socket->stop_taking_launches();
}

// Nothing of this process acts any more: a later launch may be the first.
void close_single_instance(const std::shared_ptr<handle::SingleInstanceService>& service) {
    if (auto* socket = socket_instance(service)) socket->close();
}

// The background work ends (asked to stop, waited for); the exit's deadline
// bounds the wait.
void end_background_work(const handle::AppHandle& app) {
    app.tasks->stop_and_join();
    app.blocking->shutdown();
}

handle::PageInvokeHandler invoke_handler(std::shared_ptr<const commands::Dispatcher> dispatcher) {
    return [dispatcher = std::move(dispatcher)](std::string_view name, const Json& args, handle::PageReply reply) {
        return dispatcher->invoke(name, args, std::move(reply));
    };
}

// The services start-up builds itself, joined with the shell's own.
handle::DesktopServices merged_services(handle::WindowShell& shell, const handle::DesktopServices& own) {
    handle::DesktopServices services = shell.services();
    services.single_instance = own.single_instance;
    services.deep_links = own.deep_links;
    services.login_item = own.login_item;
    services.updater = own.updater;
    if (!services.opener) services.opener = own.opener;
    return services;
}

// Builds the configuration on a thread with a large stack (the generated
// context is big); the text to end start-up with when that fails.
std::expected<handle::app_config::AppConfig, int> build_config(const Environment& env) {
    std::optional<std::expected<handle::app_config::AppConfig, std::string>> built;
    auto ran = platform::stack_thread::run(kConfigThreadStack, "gen-context", [&] {
        built = env.build_config ? env.build_config() : handle::app_config::build();
    });
    if (!ran) return std::unexpected(fatal(env, kThreadFailed, ran.error()));
    if (!built) return std::unexpected(fatal(env, kContextFailed, "no configuration"));
    if (!*built) return std::unexpected(fatal(env, kContextFailed, built->error()));
    return std::move(**built);
}

// The reduced application for a stored personal profile: the panel window
// alone, with four commands.
int run_personal_unsupported(Environment& env, const handle::app_config::AppConfig& config) {
    auto tray_state = std::make_shared<desktop_shell::tray::TrayState>();
    auto launch_mode = std::make_shared<const handle::LaunchMode>(handle::LaunchMode::personal_unsupported(personal_download_url()));

    auto claimed = env.claim_single_instance(handle::SecondLaunch{env.args, env.cwd});
    if (!claimed) return fatal(env, kHandOverFailed, claimed.error());
    if (std::holds_alternative<desktop_shell::desktop_integration::HandedOver>(*claimed)) return 0;
    auto single_instance = std::get<std::shared_ptr<handle::SingleInstanceService>>(*claimed);

    auto shell = env.make_shell(config);
    if (!shell) return fatal(env, kBuildFailed, shell.error());
    if (!*shell) return fatal(env, kBuildFailed, "no window shell");
    if (auto window = (*shell)->create_main_window(config); !window) return fatal(env, kBuildFailed, window.error());

    handle::AppHandle app;
    app.config = std::make_shared<const handle::app_config::AppConfig>(config);
    app.launch_mode = launch_mode;
    app.tray_state = tray_state;
    app.tasks = std::make_shared<handle::BackgroundTasks>();
    app.blocking = std::make_shared<handle::BlockingPool>();
    const handle::DesktopServices shell_services = (*shell)->services();
    app.desktop.main_window = shell_services.main_window;
    app.desktop.process = shell_services.process;
    app.desktop.opener = shell_services.opener;
    app.desktop.panel = std::make_shared<desktop_shell::tray::TrayPanel>(shell_services.main_window, nullptr, tray_state);
    std::weak_ptr<handle::WindowShell> weak_shell = *shell;
    app.emit = [weak_shell](std::string_view name, const Json& payload) {
        if (auto locked = weak_shell.lock()) locked->emit(name, payload);
    };

    auto dispatcher = std::make_shared<const commands::Dispatcher>(
        app, std::initializer_list<std::string_view>{kPersonalCommands[0], kPersonalCommands[1],
                                                     kPersonalCommands[2], kPersonalCommands[3]});

    std::weak_ptr<handle::WindowService> weak_window = app.desktop.main_window;
    single_instance->on_second_launch([weak_window](const handle::SecondLaunch&) {
        if (auto window = weak_window.lock()) {
            (void)window->show();
            (void)window->set_focus();
        }
    });

    handle::ShellCallbacks callbacks;
    callbacks.setup = [weak_window]() -> std::expected<void, std::string> {
        auto window = weak_window.lock();
        if (!window) return {};
        if (auto r = window->center(); !r) return r;
        if (auto r = window->show(); !r) return r;
        return window->set_focus();
    };
    callbacks.on_lifecycle = [single_instance](handle::LifecycleEvent event) {
        if (event == handle::LifecycleEvent::Exit) stop_taking_launches(single_instance);
    };
    callbacks.on_invoke = invoke_handler(dispatcher);
    callbacks.wind_down = [&app] { end_background_work(app); };
    const int code = (*shell)->run(std::move(callbacks));

    // The claim goes last, once nothing of this process can act.
    end_background_work(app);
    close_single_instance(single_instance);
    return code;
}

}  // namespace

std::string personal_download_url() {
    return fmt::format("https://{}/download/personal", infrastructure::cloud_endpoint::built_in_cloud_domain());
}

Environment linux_environment(std::vector<std::string> args, ShellFactory make_shell, BackgroundHooks hooks) {
    Environment env;
    env.args = std::move(args);
    std::error_code error;
    env.cwd = std::filesystem::current_path(error).string();
    env.make_shell = std::move(make_shell);
    env.hooks = std::move(hooks);
    env.claim_single_instance = desktop_shell::desktop_integration::claim_single_instance;
    env.register_url_scheme = []() -> std::expected<void, std::string> {
        auto executable = platform::paths::executable_path();
        HALVIX_TRY(executable);
        return desktop_shell::desktop_integration::register_url_scheme(*executable);
    };
    env.make_login_item = desktop_shell::desktop_integration::make_login_item;
    env.make_updater = [](const handle::app_config::AppConfig& config) -> std::shared_ptr<handle::UpdaterService> {
        auto executable = platform::paths::executable_path();
        if (!executable) return nullptr;
        return desktop_shell::updater::make_shell_updater(config, *executable);
    };
    env.write_out = [](std::string_view text) { write_stream(stdout, text); };
    env.write_err = [](std::string_view text) { write_stream(stderr, text); };
    return env;
}

void wire_hooks(handle::AppHandle& app, const BackgroundHooks& hooks) {
    commands::connect_subsystems(app);
    if (hooks.sync_now) app.sign_in_hooks.sync_now = hooks.sync_now;
    if (hooks.start_warm) app.sign_in_hooks.start_warm = hooks.start_warm;
}

int run(Environment env) {
    if (!env.write_out) env.write_out = [](std::string_view text) { write_stream(stdout, text); };
    if (!env.write_err) env.write_err = [](std::string_view text) { write_stream(stderr, text); };

    // The compiled-in configuration.
    auto config = build_config(env);
    if (!config) return config.error();

    // A stored personal profile selects the reduced application; the file
    // is only peeked at, read-only.
    if (infrastructure::sqlite::DesktopDatabase::peek_active_profile() == std::optional<std::string>("personal")) {
        return run_personal_unsupported(env, *config);
    }

    // The database.
    auto path = infrastructure::sqlite::database_path();
    if (!path) return fatal(env, kDatabaseFailed, path.error());
    auto opened = infrastructure::sqlite::DesktopDatabase::open_path(*path);
    if (!opened) return fatal(env, kDatabaseFailed, opened.error());

    // Tool search and the sidecar keep their states in their hooks.
    handle::AppHandle app;
    app.config = std::make_shared<const handle::app_config::AppConfig>(*config);
    app.tray_state = std::make_shared<desktop_shell::tray::TrayState>();
    app.launch_mode = std::make_shared<const handle::LaunchMode>(handle::LaunchMode::tray());

    // The services: single instance, deep links, (dialogs,) login item, (process
    // control,) updater.
    auto claimed = env.claim_single_instance(handle::SecondLaunch{env.args, env.cwd});
    if (!claimed) return fatal(env, kHandOverFailed, claimed.error());
    if (std::holds_alternative<desktop_shell::desktop_integration::HandedOver>(*claimed)) return 0;
    handle::DesktopServices own;
    own.single_instance = std::get<std::shared_ptr<handle::SingleInstanceService>>(*claimed);
    auto links = std::make_shared<desktop_shell::desktop_integration::LaunchArgumentLinks>(env.args);
    own.deep_links = links;
    std::optional<std::string> scheme_failure;
    if (env.register_url_scheme) {
        if (auto registered = env.register_url_scheme(); !registered) scheme_failure = registered.error();
    }
    if (env.make_login_item) {
        auto login_item = env.make_login_item();
        own.login_item = login_item ? *login_item : std::make_shared<UnavailableLoginItem>(login_item.error());
    }
    if (env.make_updater) own.updater = env.make_updater(*config);

    // Sign-in states and the database.
    app.auth = std::make_shared<sign_in::auth::AuthState>();
    app.connector_oauth = std::make_shared<sign_in::connector_oauth::ConnectorOAuthState>();
    app.flow_gate = std::make_shared<sign_in::auth_flow_gate::AuthFlowGate>();
    app.database = std::make_shared<infrastructure::sqlite::DesktopDatabase>(std::move(*opened));

    // The log.
    auto log_folder = infrastructure::logging::default_log_directory();
    if (!log_folder) return fatal(env, kLogDirectoryFailed, log_folder.error());
    auto log = infrastructure::logging::LogState::create(*log_folder);
    if (!log) return fatal(env, kLogsFailed, log.error());
    app.log = std::make_shared<const infrastructure::logging::LogState>(std::move(*log));

    // The window shell with the window "main" (hidden).
    auto shell = env.make_shell ? env.make_shell(*config)
                                : std::expected<std::shared_ptr<handle::WindowShell>, std::string>(
                                      std::unexpect, "no window shell");
    if (!shell) return fatal(env, kBuildFailed, shell.error());
    if (!*shell) return fatal(env, kBuildFailed, "no window shell");
    if (auto window = (*shell)->create_main_window(*config); !window) return fatal(env, kBuildFailed, window.error());

    app.tasks = std::make_shared<handle::BackgroundTasks>();
    app.blocking = std::make_shared<handle::BlockingPool>();
    app.desktop = merged_services(**shell, own);
    app.desktop.panel = std::make_shared<desktop_shell::tray::TrayPanel>(app.desktop.main_window, app.desktop.tray, app.tray_state);
    std::weak_ptr<handle::WindowShell> weak_shell = *shell;
    app.emit = [weak_shell](std::string_view name, const Json& payload) {
        if (auto locked = weak_shell.lock()) locked->emit(name, payload);
    };
    wire_hooks(app, env.hooks);
    if (env.complete_handle) env.complete_handle(app);

    // The setup hook, the commands, the lifecycle and second launches. The
    // handlers kept by services hold handles without those services, so that
    // nothing keeps itself alive.
    handle::AppHandle for_launches = app;
    for_launches.desktop.single_instance.reset();
    own.single_instance->on_second_launch([for_launches, links](const handle::SecondLaunch& launch) {
        desktop_shell::desktop_ui::show_panel(for_launches);
        (void)links->deliver_from(launch.args);
    });

    const BackgroundHooks hooks = env.hooks;
    const std::vector<std::string> args = env.args;
    handle::ShellCallbacks callbacks;
    callbacks.setup = [&app, &env, hooks, args, scheme_failure]() -> std::expected<void, std::string> {
        if (auto set_up = desktop_shell::desktop_ui::setup(app, args); !set_up) return set_up;

        if (desktop_runtime::is_autostart_smoke(args)) {
            auto report = desktop_runtime::run_autostart_smoke(app);
            HALVIX_TRY(report);
            env.write_out(common::json::dump_compact(*report) + "\n");
            if (app.desktop.process) app.desktop.process->exit(0);
            return {};
        }

        if (auto listening = sign_in::connect_link::listen(app); !listening) return listening;
        spawn(app, hooks.start_mcp_http_sidecar_in_background);
        spawn(app, hooks.sync_pii_policies_at_startup);
        spawn(app, hooks.start_pii_policy_sync_scheduler);
        infrastructure::logging::push(*app.log, infrastructure::logging::Level::Info, kStartedMessage,
                                      Json{{"version", std::string(app.config->version)}});
        if (scheme_failure) {
            infrastructure::logging::push(*app.log, infrastructure::logging::Level::Warn,
                                          "URL scheme registration failed", Json{{"error", *scheme_failure}});
        }
        spawn(app, hooks.start_auth_refresh_scheduler);
        spawn(app, hooks.start_audit_sync_scheduler);
        spawn(app, hooks.start_device_sync_scheduler);
        spawn(app, hooks.watch_for_resume);

        auto servers = app.database->with_connection(
            [](infrastructure::sqlite::Connection& c) { return infrastructure::sqlite::dynamic_search_server_ids(c); });
        HALVIX_TRY(servers);
        if (hooks.start_warm) {
            for (const std::int64_t id : *servers) hooks.start_warm(app, id);
        }
        spawn(app, hooks.release_memory_after_startup);
        return {};
    };
    callbacks.on_lifecycle = [&app, hooks, single_instance = own.single_instance](handle::LifecycleEvent event) {
        switch (event) {
            case handle::LifecycleEvent::Exit:
                // A later launch waits for this process to have ended.
                stop_taking_launches(single_instance);
                // Work waiting for the keyring (a prompt nobody answers), for
                // a server (a manager that does not answer, or its name's
                // look-up), for another process's credential lock or for a
                // launcher that stays (a browser) ends now.
                platform::secret_service::end_calls();
                platform::http::end_transfers();
                platform::private_files::end_lock_waits();
                platform::opener::end_waits();
                if (hooks.stop_mcp_http_sidecar) hooks.stop_mcp_http_sidecar();
                break;
            case handle::LifecycleEvent::Resumed:
                spawn(app, hooks.recover_after_resume);
                break;
            case handle::LifecycleEvent::Reopen: {
                auto window = app.desktop.window(desktop_shell::tray::kMainWindow);
                if (!window) break;
                auto visible = window->is_visible();
                if (!visible || !*visible) desktop_shell::desktop_ui::show_panel(app);
                break;
            }
            case handle::LifecycleEvent::Other:
                break;
        }
    };
    callbacks.on_invoke = invoke_handler(std::make_shared<const commands::Dispatcher>(app));
    // The page's updater calls (the shell answers its other services itself).
    callbacks.on_service = commands::updater::service_handler(app);
    // Before a restart starts the new image (an install that lands meanwhile
    // may turn the exit into one), and before the claim goes.
    callbacks.wind_down = [&app] { end_background_work(app); };

    // The event loop owns the main thread until the application exits.
    const int code = (*shell)->run(std::move(callbacks));

    // The background work ends, and only then the single-instance claim
    // (whoever else still holds the service): until nothing of this process
    // can act, a later launch waits instead of starting beside it.
    end_background_work(app);
    close_single_instance(own.single_instance);
    return code;
}

}  // namespace halvix::lib::startup
