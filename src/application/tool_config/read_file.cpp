/*
 * Reads whole files through the platform's regular-file reader, keeping only the error code on
 * failure, and narrows the result to valid UTF-8 text.
 */
#include "application/tool_config/read_file.hpp"

#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace halvix::application::tool_config {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    auto content = platform::files::read_regular(path);
    if (!content) return std::unexpected(content.error().code);
    return std::move(*content);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    // A read error and invalid UTF-8 both become none, so the caller cannot tell them apart.
    if (!content || !common::utf8::is_valid(*content)) return std::nullopt;
    return std::move(*content);
}

}  // namespace halvix::application::tool_config
