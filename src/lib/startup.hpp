#pragma once
// Start-up and lifecycle of the desktop application: the compiled-in
// configuration, the choice between the menu-bar application and the reduced
// personal-profile mode, the database, the shared state and the shell's
// services, the setup hook that brings up the tray and starts the background
// work, the page's commands, and the reactions to the run loop's events.
//
// The window shell is made by a factory (the GTK shell runs in a window process
// of its own, started only here), so that the command-line modes never start it
// and tests run everything on a recording fake.
#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_config/config.hpp"
#include "application/handle/app_handle.hpp"
#include "application/desktop_shell/desktop_integration.hpp"
#include "application/handle/desktop_services.hpp"
#include "application/handle/window_shell.hpp"

namespace halvix::lib::startup {

namespace fs = std::filesystem;

inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kStartedMessage = "Halvix started";

// Texts that end start-up (followed by ": " and the error).
inline constexpr std::string_view kThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed = "the generated application context failed during its creation";
inline constexpr std::string_view kDatabaseFailed = "failed to open Desktop v2 database";
inline constexpr std::string_view kLogDirectoryFailed = "failed to resolve log directory";
inline constexpr std::string_view kLogsFailed = "failed to initialize logs";
inline constexpr std::string_view kBuildFailed = "failed to build Halvix";
inline constexpr std::string_view kHandOverFailed = "failed to reach the running Halvix";

// The commands of the personal-profile mode.
inline constexpr std::array<std::string_view, 4> kPersonalCommands = {"tray_quit", "open_external",
                                                                       "tray_get_launch_mode", "tray_set_panel_height"};

// The product's page where the edition for individuals can be obtained.
std::string personal_download_url();

using ShellFactory = std::function<std::expected<std::shared_ptr<application::handle::WindowShell>, std::string>(const application::handle::app_config::AppConfig&)>;

// A job started in the background: a detached task of the application, asked
// to stop (its token) when the application ends.
using BackgroundJob = std::function<void(const application::handle::AppHandle& app, std::stop_token stop)>;

// The operations of the MCP runtime, the schedulers, tool search and device
// sync that start-up starts. An empty one is skipped.
struct BackgroundHooks {
    // The HTTP sidecar (started in the background by the setup hook).
    BackgroundJob start_mcp_http_sidecar_in_background;
    // McpHttpSidecarState::end: kills and reaps the HTTP sidecar, and nothing
    // starts one afterwards; called synchronously on the exit event.
    std::function<void()> stop_mcp_http_sidecar;
    BackgroundJob sync_pii_policies_at_startup;
    BackgroundJob start_pii_policy_sync_scheduler;
    BackgroundJob start_auth_refresh_scheduler;
    BackgroundJob start_audit_sync_scheduler;
    BackgroundJob start_device_sync_scheduler;
    // Watches for the machine waking (the window shell may not tell); started
    // with the schedulers.
    BackgroundJob watch_for_resume;
    // After the machine woke up (started in the background).
    BackgroundJob recover_after_resume;
    // Started last by the setup hook: once start-up has settled, gives back
    // the memory that only start-up used.
    BackgroundJob release_memory_after_startup;
    // tool_search::start_warm: starts the warm-up of one MCP server and returns
    // at once. Also what the sign-in starts after storing a session.
    std::function<void(const application::handle::AppHandle& app, std::int64_t server_id)> start_warm;
    // device_sync::sync_now: one device sync (what the sign-in starts).
    std::function<void(const application::handle::AppHandle& app)> sync_now;
};

// What start-up takes from its surroundings. linux_environment() gives the real
// forms; tests replace parts.
struct Environment {
    // Every argument of the process, the program name first.
    std::vector<std::string> args;
    std::string cwd;
    ShellFactory make_shell;
    BackgroundHooks hooks;
    // Takes the single-instance lock (or hands this launch to the running instance).
    std::function<application::desktop_shell::desktop_integration::ClaimResult(const application::handle::SecondLaunch& self)> claim_single_instance;
    // Registers the application as the handler of its URL scheme.
    std::function<std::expected<void, std::string>()> register_url_scheme;
    std::function<std::expected<std::shared_ptr<application::handle::LoginItemService>, std::string>()> make_login_item;
    // Null result: no updater.
    std::function<std::shared_ptr<application::handle::UpdaterService>(const application::handle::app_config::AppConfig& config)> make_updater;
    // Completes the handle before the application runs (wiring of parts built later).
    std::function<void(application::handle::AppHandle& app)> complete_handle;
    // Where the self-test's report and the fatal texts go.
    std::function<void(std::string_view text)> write_out;
    std::function<void(std::string_view text)> write_err;
    // Builds the compiled-in configuration (app_config::build when empty).
    std::function<std::expected<application::handle::app_config::AppConfig, std::string>()> build_config;
};

// The Linux forms: the socket single instance, the application entry and
// mimeapps.list, the XDG autostart entry, the signed updater, stdout and stderr.
Environment linux_environment(std::vector<std::string> args, ShellFactory make_shell, BackgroundHooks hooks = {});

// Fills the handle's hooks that reach device sync, the desktop session and the
// AI tools' revert (the parts already built), and those of `hooks` the sign-in uses.
void wire_hooks(application::handle::AppHandle& app, const BackgroundHooks& hooks);

// Starts the desktop application; returns its exit code when it ends (101 and
// the text on the error stream when start-up fails; 0 right away when a running
// instance received this launch).
int run(Environment env);

}  // namespace halvix::lib::startup
