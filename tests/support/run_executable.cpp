/*
 * Runs a program to completion through platform::process::run and returns its exit code and both
 * outputs. A failure to start, or a run still going after two minutes, throws, so a test only ever
 * gets the result of a finished run.
 */
#include "support/run_executable.hpp"

#include <chrono>
#include <stdexcept>

#include "platform/process.hpp"

namespace halvix::test_support {

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env) {
    platform::process::SpawnOptions options;
    options.executable = program;
    options.args = args;
    // std::map keeps each name once, so a variable is either set or removed, never both.
    for (const auto& [name, value] : env) {
        if (value) {
            options.env_set[name] = *value;
        } else {
            options.env_remove.push_back(name);
        }
    }
    auto run = platform::process::run(options, std::chrono::minutes(2));
    if (!run) throw std::runtime_error("cannot run " + program.string() + ": " + run.error());
    if (run->timed_out) throw std::runtime_error(program.string() + " did not finish in time");
    return ProgramResult{run->exit_code, std::move(run->stdout_text), std::move(run->stderr_text)};
}

ProgramResult run_halvix(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env) {
    return run_program(HALVIX_EXECUTABLE, args, env);
}

}  // namespace halvix::test_support
