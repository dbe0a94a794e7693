#pragma once
// The command surface of the panel's page: 22 named commands, each invoked
// with a JSON object of arguments and answered with a JSON result or an error
// text. The dispatcher matches a name byte for byte against the table, reads
// the command's argument strictly (a missing or wrongly typed argument refuses
// the call before the body runs, it is never defaulted), checks that the shared
// states the body needs are registered, and runs the body: a sync command at
// once on the calling (main) thread, an async one as a detached task whose end
// answers the call. An exception leaving a body becomes its error text.
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "common/json.hpp"

namespace halvix::commands {

using Result = std::expected<common::json::OrderedJson, std::string>;
// Called exactly once per handled invocation, from any thread.
using Reply = std::function<void(Result result)>;

enum class Module { App, Auth, Profile, Shell, Tray };
enum class Runs { Sync, Async };
enum class ArgType { Number, Text };

// The shared states a body uses; a null one refuses the call.
enum class State : unsigned {
    Database = 1u << 0,
    Auth = 1u << 1,
    FlowGate = 1u << 2,
    ConnectorOAuth = 1u << 3,
    LaunchMode = 1u << 4,
};
constexpr unsigned operator|(State a, State b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr unsigned operator|(unsigned a, State b) { return a | static_cast<unsigned>(b); }

// The argument of a command, read from the page's JSON object.
struct Argument {
    std::string_view key;
    ArgType type;
};

// The read argument: a number or a text (by the command's Argument).
struct Args {
    std::optional<double> number;
    std::optional<std::string> text;
};

using Body = Result (*)(const application::handle::AppHandle& app, const Args& args);

struct Command {
    std::string_view name;
    Module module;
    std::optional<Argument> argument;
    Runs runs;
    unsigned states;  // State bits
    Body body;
};

// The 22 commands in the table's order.
std::span<const Command> command_table();

// Texts of the dispatcher's own refusals.
// "invalid args `{key}` for command `{name}`: {problem}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view problem);
// "state `{state}` is not registered (command `{name}`)"
std::string unregistered_state_text(std::string_view command, std::string_view state);
// "command {name} not found": what the window shell answers for an unhandled name.
std::string unknown_command_text(std::string_view command);
// When an async command cannot start because the application is shutting down.
inline constexpr std::string_view kShuttingDown = "the application is shutting down";

class Dispatcher {
public:
    // All 22 commands.
    explicit Dispatcher(application::handle::AppHandle app);
    // Only the named commands of the table (the reduced personal-profile mode).
    Dispatcher(application::handle::AppHandle app, std::initializer_list<std::string_view> only);

    // Handles one invocation: false when the name matches no command (nothing
    // ran, `reply` is not called; the shell rejects the call with
    // unknown_command_text). Otherwise `reply` is called once: before the
    // return for a sync command or a refused call, later for an async one.
    bool invoke(std::string_view name, const common::json::Json& args, Reply reply) const;

    // Invokes and waits for the answer (tests, and callers without an event loop).
    [[nodiscard]] std::optional<Result> invoke_and_wait(std::string_view name, const common::json::Json& args) const;

    [[nodiscard]] const Command* find(std::string_view name) const;
    [[nodiscard]] const application::handle::AppHandle& app() const { return app_; }

private:
    application::handle::AppHandle app_;
    std::vector<const Command*> commands_;
};

}  // namespace halvix::commands
