#pragma once
// Running one shell command as the administrator after the operating system has
// asked the user for an administrator's password.
//
// macOS: /usr/bin/osascript is started with the two arguments "-e" and the
// AppleScript
//     do shell script "<command>" with prompt "<prompt>" with administrator privileges
// (both texts as AppleScript string literals). The command is the caller's and
// must already quote every value it carries; nothing here goes through a shell
// of our own. Elsewhere there is no such prompt and running reports an error.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::platform::admin_prompt {

namespace fs = std::filesystem;

// What the privileged run gave back. When the user cancels or is refused, the
// prompt's runner reports it through its exit status and standard error (osascript
// prints the error number in parentheses, e.g. "(-128)").
struct Outcome {
    int exit_status = -1;
    std::string stdout_text;
    std::string stderr_text;
};

class Runner {
public:
    Runner() = default;
    Runner(const Runner&) = default;
    Runner& operator=(const Runner&) = default;
    Runner(Runner&&) = default;
    Runner& operator=(Runner&&) = default;
    virtual ~Runner() = default;

    // Blocks until the user has answered and the command has finished. An error
    // text means the prompt could not be shown at all.
    [[nodiscard]] virtual std::expected<Outcome, std::string> run(std::string_view shell_command,
                                                                  std::string_view prompt) const = 0;
};

// A double quote, the text with every backslash doubled and then every double
// quote preceded by a backslash, and a closing double quote.
std::string applescript_string(std::string_view text);

// "do shell script <command> with prompt <prompt> with administrator privileges".
std::string applescript_for(std::string_view shell_command, std::string_view prompt);

// The argument vector given to osascript: {"-e", applescript_for(...)}.
std::vector<std::string> osascript_arguments(std::string_view shell_command, std::string_view prompt);

// Starts `program` (normally /usr/bin/osascript) with osascript_arguments and waits.
class OsascriptRunner final : public Runner {
public:
    explicit OsascriptRunner(fs::path program = "/usr/bin/osascript") : program_(std::move(program)) {}
    [[nodiscard]] std::expected<Outcome, std::string> run(std::string_view shell_command,
                                                          std::string_view prompt) const override;

private:
    fs::path program_;
};

// Where no administrator prompt exists: every run is an error.
class UnavailableRunner final : public Runner {
public:
    [[nodiscard]] std::expected<Outcome, std::string> run(std::string_view shell_command,
                                                          std::string_view prompt) const override;
};

inline constexpr std::string_view kUnavailable = "no administrator password prompt on this system";

// The runner of this system: OsascriptRunner on macOS, UnavailableRunner elsewhere.
const Runner& system_runner();

}  // namespace halvix::platform::admin_prompt
