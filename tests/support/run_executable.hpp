#pragma once
// Runs the built `halvix` executable (or another program) to completion and
// collects what it wrote.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvix::test_support {

struct ProgramResult {
    int exit_code = -1;  // 128 + signal number when ended by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// `env` entries replace or add variables of the inherited environment; a value of
// none removes the variable. Standard input is /dev/null.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {});

// The same with HALVIX_EXECUTABLE.
ProgramResult run_halvix(const std::vector<std::string>& args,
                         const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace halvix::test_support
