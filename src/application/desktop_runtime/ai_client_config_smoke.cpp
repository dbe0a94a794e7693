/*
 * Passes the configuration self-test through to tool_config::ai_client::run_config_smoke and
 * returns its report or error unchanged.
 */
#include "application/desktop_runtime/ai_client_config_smoke.hpp"

#include "application/tool_config/ai_client.hpp"

namespace halvix::application::desktop_runtime {

std::expected<common::json::Json, std::string> run_ai_client_config_smoke() { return tool_config::ai_client::run_config_smoke(); }

}  // namespace halvix::application::desktop_runtime
