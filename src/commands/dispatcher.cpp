/*
 * Holds the single constexpr command table and the checks that every invocation passes in order:
 * name lookup, argument reading, state registration, then the body. Each Command carries a mask of
 * State bits, which invoke tests against the handle's pointers through registered. The first
 * missing state is reported by its kStateNames name. Sync bodies run on the caller. Async bodies
 * are spawned on the handle's background task set with copies of the handle and the arguments, and
 * the reply is shared so the call can be answered whether or not the task starts.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "application/handle/background_tasks.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/profile.hpp"
#include "commands/shell.hpp"
#include "commands/tray.hpp"

namespace halvix::commands {

namespace {

using common::json::Json;
using S = State;

// kNone is a mask with no bits, so the state loop in invoke checks nothing. only turns one State
// into a mask for commands that need a single state, because operator| yields an unsigned only
// when it combines two or more.
constexpr unsigned kNone = 0;
constexpr unsigned only(State s) { return static_cast<unsigned>(s); }

// The order is visible through command_table and through the filtering constructor, which keeps
// this order rather than the order of the given names. find returns the first match, so a
// duplicated name would leave the later entry unreachable.
constexpr std::array<Command, 22> kCommands{{
    {"tray_get_launch_mode", Module::Tray, std::nullopt, Runs::Sync, only(S::LaunchMode), tray::tray_get_launch_mode},
    {"tray_get_status", Module::Tray, std::nullopt, Runs::Async, kNone, tray::tray_get_status},
    {"tray_set_panel_height", Module::Tray, Argument{"height", ArgType::Number}, Runs::Sync, kNone,
     tray::tray_set_panel_height},
    {"tray_hide_panel", Module::Tray, std::nullopt, Runs::Sync, kNone, tray::tray_hide_panel},
    {"tray_quit", Module::Tray, std::nullopt, Runs::Sync, only(S::LaunchMode), tray::tray_quit},
    {"tray_open_manager", Module::Tray, std::nullopt, Runs::Sync, only(S::Database), tray::tray_open_manager},
    {"tray_install_cowork_profile", Module::Tray, std::nullopt, Runs::Async, kNone, tray::tray_install_cowork_profile},
    {"tray_install_copilot_settings", Module::Tray, std::nullopt, Runs::Async, kNone,
     tray::tray_install_copilot_settings},
    {"tray_sign_out", Module::Tray, std::nullopt, Runs::Async, S::Database | S::Auth, tray::tray_sign_out},
    {"auth_is_authenticated", Module::Auth, std::nullopt, Runs::Async, S::Database | S::Auth,
     auth::auth_is_authenticated},
    {"auth_login", Module::Auth, std::nullopt, Runs::Async, S::Database | S::Auth | S::FlowGate, auth::auth_login},
    {"auth_cancel_login", Module::Auth, std::nullopt, Runs::Sync, only(S::Auth), auth::auth_cancel_login},
    {"auth_get_profile", Module::Auth, std::nullopt, Runs::Async, S::Database | S::Auth, auth::auth_get_profile},
    {"get_profile_state", Module::Profile, std::nullopt, Runs::Sync, only(S::Database), profile::get_profile_state},
    {"connection_target_status", Module::Profile, std::nullopt, Runs::Sync, only(S::Database),
     profile::connection_target_status},
    {"connect_with_organization_code", Module::Profile, Argument{"code", ArgType::Text}, Runs::Async,
     only(S::Database), profile::connect_with_organization_code},
    {"desktop_session_get", Module::Profile, std::nullopt, Runs::Async, S::Database | S::Auth,
     profile::desktop_session_get},
    {"open_external", Module::Shell, Argument{"url", ArgType::Text}, Runs::Sync, kNone, shell::open_external},
    {"get_metadata", Module::App, std::nullopt, Runs::Sync, kNone, app::get_metadata},
    {"system_get_platform", Module::App, std::nullopt, Runs::Sync, kNone, app::system_get_platform},
    {"update_install_begin", Module::App, std::nullopt, Runs::Sync, S::FlowGate | S::Auth | S::ConnectorOAuth,
     app::update_install_begin},
    {"update_install_abort", Module::App, std::nullopt, Runs::Sync, only(S::FlowGate), app::update_install_abort},
}};

struct StateName {
    State state;
    std::string_view name;
};

// invoke walks these in this order. When several required states are missing, the refusal names
// the first one listed here: a command needing Database and Auth with both null reports
// DesktopDatabase.
constexpr std::array<StateName, 5> kStateNames{{
    {S::Database, "DesktopDatabase"},
    {S::Auth, "AuthState"},
    {S::FlowGate, "AuthFlowGate"},
    {S::ConnectorOAuth, "ConnectorOAuthState"},
    {S::LaunchMode, "LaunchMode"},
}};

// Maps one State bit to the handle's pointer for it. A value that is not a single enumerator falls
// through to false.
bool registered(const application::handle::AppHandle& app, State state) {
    switch (state) {
        case S::Database:
            return app.database != nullptr;
        case S::Auth:
            return app.auth != nullptr;
        case S::FlowGate:
            return app.flow_gate != nullptr;
        case S::ConnectorOAuth:
            return app.connector_oauth != nullptr;
        case S::LaunchMode:
            return app.launch_mode != nullptr;
    }
    return false;
}

// The argument, or the refusal text.
std::expected<Args, std::string> read_args(const Command& command, const Json& json) {
    Args args;
    // A command without an argument ignores the JSON entirely, even when it is not an object.
    if (!command.argument) return args;
    const Argument& argument = *command.argument;
    common::json::RecordReader reader(json);
    if (argument.type == ArgType::Number) {
        args.number = reader.required<double>(argument.key);
    } else {
        args.text = reader.required<std::string>(argument.key);
    }
    // The reader's error is checked once, after the single required read, and its text becomes the
    // problem part of invalid_args_text.
    if (!reader.ok()) return std::unexpected(invalid_args_text(command.name, argument.key, reader.error()));
    return args;
}

// Catches std::exception and anything else, so a throwing body still yields exactly one reply.
// Non-standard exceptions get a generic text that names the command.
Result run_body(const Command& command, const application::handle::AppHandle& app, const Args& args) {
    try {
        return command.body(app, args);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("command {} failed", command.name));
    }
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view problem) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

std::string unregistered_state_text(std::string_view command, std::string_view state) {
    return fmt::format("state `{}` is not registered (command `{}`)", state, command);
}

std::string unknown_command_text(std::string_view command) { return fmt::format("command {} not found", command); }

Dispatcher::Dispatcher(application::handle::AppHandle app) : app_(std::move(app)) {
    for (const Command& command : kCommands) commands_.push_back(&command);
}

// Matching is exact. Given names that match no command are ignored, and the break adds each table
// entry at most once even if a name is repeated.
Dispatcher::Dispatcher(application::handle::AppHandle app, std::initializer_list<std::string_view> only_names)
    : app_(std::move(app)) {
    for (const Command& command : kCommands) {
        for (std::string_view name : only_names) {
            if (command.name == name) {
                commands_.push_back(&command);
                break;
            }
        }
    }
}

const Command* Dispatcher::find(std::string_view name) const {
    for (const Command* command : commands_) {
        // The size test rejects most names before the full comparison.
        if (command->name.size() == name.size() && command->name == name) return command;
    }
    return nullptr;
}

bool Dispatcher::invoke(std::string_view name, const Json& json, Reply reply) const {
    const Command* command = find(name);
    if (command == nullptr) return false;

    auto args = read_args(*command, json);
    if (!args) {
        reply(std::unexpected(std::move(args.error())));
        return true;
    }
    for (const StateName& state : kStateNames) {
        // Only bits that are listed in kStateNames are ever tested.
        if ((command->states & static_cast<unsigned>(state.state)) != 0 && !registered(app_, state.state)) {
            reply(std::unexpected(unregistered_state_text(command->name, state.name)));
            return true;
        }
    }

    // Sync bodies run inline, so reply has been called by the time invoke returns.
    if (command->runs == Runs::Sync) {
        reply(run_body(*command, app_, *args));
        return true;
    }

    // The reply is shared so that a task the set refuses can still be answered.
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    // A null task set counts as not started, so the call is still answered with kShuttingDown. The
    // task copies the handle and takes the arguments by move, so it does not depend on the
    // caller's objects. command points into the static table.
    const bool started =
        app_.tasks && app_.tasks->spawn([command, app = app_, args = std::move(*args), shared_reply](std::stop_token) {
            (*shared_reply)(run_body(*command, app, args));
        });
    if (!started) (*shared_reply)(std::unexpected(std::string(kShuttingDown)));
    return true;
}

std::optional<Result> Dispatcher::invoke_and_wait(std::string_view name, const Json& json) const {
    auto answer = std::make_shared<std::promise<Result>>();
    std::future<Result> future = answer->get_future();
    // The promise is shared because the reply may fire on a task thread after invoke has returned.
    // An unknown name returns nullopt without waiting. Otherwise future.get blocks until the reply
    // sets the value.
    if (!invoke(name, json, [answer](Result result) { answer->set_value(std::move(result)); })) return std::nullopt;
    return future.get();
}

}  // namespace halvix::commands
