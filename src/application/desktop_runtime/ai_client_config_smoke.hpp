#pragma once
// Self-test of the AI clients' MCP configuration writer, run from the command line.
#include <expected>
#include <string>

#include "common/json.hpp"

namespace halvix::application::desktop_runtime {

// What tool_config::ai_client::run_config_smoke returns, unchanged.
std::expected<common::json::Json, std::string> run_ai_client_config_smoke();

}  // namespace halvix::application::desktop_runtime
