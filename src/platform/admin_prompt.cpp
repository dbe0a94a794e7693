/*
 * Wraps one shell command in an AppleScript `do shell script ... with administrator privileges`
 * line, with the command and the prompt quoted as AppleScript string literals, and runs it through
 * osascript. `system_runner` hands out one shared runner chosen when compiling: the osascript one
 * on macOS, and elsewhere one that always fails.
 */
#include "platform/admin_prompt.hpp"

#include "common/try.hpp"
#include "platform/process.hpp"

namespace halvix::platform::admin_prompt {

// Works in one pass over the text, escaping each backslash or quote as it comes. For example, the
// text a"b\c becomes "a\"b\\c". Reserving two extra bytes covers the outer quotes only; escapes
// can still grow the string.
std::string applescript_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string applescript_for(std::string_view shell_command, std::string_view prompt) {
    return "do shell script " + applescript_string(shell_command) + " with prompt " + applescript_string(prompt) +
           " with administrator privileges";
}

std::vector<std::string> osascript_arguments(std::string_view shell_command, std::string_view prompt) {
    return {"-e", applescript_for(shell_command, prompt)};
}

std::expected<Outcome, std::string> OsascriptRunner::run(std::string_view shell_command,
                                                         std::string_view prompt) const {
    process::SpawnOptions options;
    options.executable = program_;
    options.args = osascript_arguments(shell_command, prompt);
    // The user may take as long as they like to answer the password prompt.
    auto result = process::run(options, std::nullopt);
    HALVIX_TRY(result);
    // A cancelled or refused prompt is not an error here: it comes back as a nonzero exit status
    // with the osascript text in stderr_text.
    return Outcome{result->exit_code, std::move(result->stdout_text), std::move(result->stderr_text)};
}

std::expected<Outcome, std::string> UnavailableRunner::run(std::string_view, std::string_view) const {
    return std::unexpected(std::string(kUnavailable));
}

const Runner& system_runner() {
#if defined(__APPLE__)
    // A function-local static is built on the first call and lives until exit, so the reference
    // returned stays valid for every caller.
    static const OsascriptRunner runner;
#else
    static const UnavailableRunner runner;
#endif
    return runner;
}

}  // namespace halvix::platform::admin_prompt
