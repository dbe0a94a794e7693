#include "application/tool_config/copilot.hpp"

#include "platform/paths.hpp"

namespace halvix::application::tool_config::copilot {

std::optional<std::filesystem::path> token_file_path() {
    auto data = platform::paths::data_dir();
    if (!data) return std::nullopt;
    return *data / "Halvix" / "copilot-otlp-token.json";
}

}  // namespace halvix::application::tool_config::copilot
