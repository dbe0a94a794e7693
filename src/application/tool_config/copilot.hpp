#pragma once
// GitHub Copilot: where the system keeps the Copilot token file.
#include <filesystem>
#include <optional>

namespace halvix::application::tool_config::copilot {

// The user's data folder joined with "Halvix" and "copilot-otlp-token.json";
// none when the data folder cannot be determined.
std::optional<std::filesystem::path> token_file_path();

}  // namespace halvix::application::tool_config::copilot
