#pragma once
// Reading a whole file into memory.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace halvix::application::tool_config {

// The file's bytes, or the operating system's error. Only a regular file (links followed) is read:
// a folder gives EISDIR, anything else that is not a regular file (FIFO, device, socket) EINVAL.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The file's text when it can be read and is valid UTF-8; none otherwise.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace halvix::application::tool_config
