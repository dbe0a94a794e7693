#pragma once
// The application's two log files, kept in one private folder:
//   app.log                 one compact JSON object per line, keys sorted:
//                           {"context":…,"level":…,"message":…,"pid":…,"timestamp":…}
//   mcp-stdio-launcher.log  raw lines of the sidecar processes and their supervisor
// Each append opens the file, sets mode 0600, writes the line with one append and
// closes it again; a file found at 10 MiB or more is first rotated to .1 (newest)
// … .5 (oldest). Logging never fails its caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace halvix::infrastructure::logging {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kRotateAtBytes = 10'485'760;
inline constexpr int kRotatedCopies = 5;
inline constexpr std::string_view kLogFolderName = "cloud.halvix.desktop.v2";
inline constexpr std::string_view kAppLogName = "app.log";
inline constexpr std::string_view kStdioLogName = "mcp-stdio-launcher.log";

// The level of an app.log line, written as "info", "warn" or "error".
enum class Level { Info, Warn, Error };
std::string_view level_name(Level level);

// The log folder, made once at start-up and shared by everything that calls push().
class LogState {
public:
    // Creates the folder (with missing ancestors); the error is the operating system's text.
    static std::expected<LogState, std::string> create(fs::path folder);

    [[nodiscard]] const fs::path& folder() const { return folder_; }

private:
    explicit LogState(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
};

// Linux: $XDG_STATE_HOME (else ~/.local/state)/cloud.halvix.desktop.v2;
// macOS: ~/Library/Logs/cloud.halvix.desktop.v2.
std::expected<fs::path, std::string> default_log_directory();

// Appends one JSON line to app.log in the state's folder. A missing folder is not
// recreated: the line is lost. Never throws.
void push(const LogState& state, Level level, std::string_view message,
          std::optional<common::json::Json> context = std::nullopt) noexcept;
// The same with the timestamp taken from `clock`.
void push(const LogState& state, const common::time::Clock& clock, Level level,
          std::string_view message, std::optional<common::json::Json> context = std::nullopt) noexcept;

// Appends `line` and a line feed to mcp-stdio-launcher.log in `folder`, creating
// the folder first when it is missing. Never throws.
void append_stdio_line(const fs::path& folder, std::string_view line) noexcept;

// Rotates `path` when it is kRotateAtBytes or larger, then appends `bytes` with
// one write to the file (created 0600, set to 0600 before writing). The error is
// the operating system's text.
std::expected<void, std::string> append_rotating(const fs::path& path, std::string_view bytes);

}  // namespace halvix::infrastructure::logging
