/*
 * Writes the application's log lines. push builds one JSON object per call, and append_stdio_line
 * takes raw text; both hand the finished line to append_rotating, which rotates the target file
 * once it has reached the size limit and then appends. push needs a LogState, so LogState::create
 * must have succeeded first, while append_stdio_line makes its own folder. Both entry points drop
 * every failure that comes from below them.
 */
#include "infrastructure/logging.hpp"

#include <cstdio>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace halvix::infrastructure::logging {
namespace {

// Appends ".n" to the whole name rather than replacing an extension: app.log with 2 gives
// app.log.2.
fs::path with_suffix(const fs::path& path, int n) {
    fs::path result = path;
    result += ".";
    result += std::to_string(n);
    return result;
}

// .4 → .5, …, .1 → .2, then the file itself → .1. A missing copy or a failed
// rename is skipped; the old .5 is replaced and so dropped.
void rotate(const fs::path& path) {
    for (int n = kRotatedCopies - 1; n >= 1; --n) {
        (void)std::rename(with_suffix(path, n).c_str(), with_suffix(path, n + 1).c_str());
    }
    (void)std::rename(path.c_str(), with_suffix(path, 1).c_str());
}

}  // namespace

std::expected<LogState, std::string> LogState::create(fs::path folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // The folder must end up as a directory. When the path names something else and creation set
    // no error, this check still rejects it with the not-a-directory text.
    if (!fs::is_directory(folder, ec)) {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory).message());
    }
    return LogState(std::move(folder));
}

std::expected<fs::path, std::string> default_log_directory() {
    auto base = platform::paths::log_base_dir();
    if (!base) return std::unexpected(std::string("log directoryを取得できません"));
    return *base / kLogFolderName;
}

std::expected<void, std::string> append_rotating(const fs::path& path, std::string_view bytes) {
    // The size is checked before appending, so a file can go past kRotateAtBytes by one write.
    // When the metadata cannot be read, as for a file not yet made, no rotation happens.
    if (const auto status = platform::files::metadata(path); status && status->size >= kRotateAtBytes) rotate(path);

    if (auto appended = platform::files::append(path, bytes, 0600); !appended) {
        return std::unexpected(std::move(appended.error().message));
    }
    return {};
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
    }
    // Reached only for a value outside the three enumerators.
    return "info";
}

void push(const LogState& state, const common::time::Clock& clock, Level level,
          std::string_view message, std::optional<common::json::Json> context) noexcept {
    try {
        common::json::Json line = common::json::Json::object();
        line["context"] = context ? std::move(*context) : common::json::Json(nullptr);
        line["level"] = std::string(level_name(level));
        line["message"] = std::string(message);
        line["pid"] = static_cast<std::int64_t>(::getpid());
        line["timestamp"] = common::time::format_rfc3339(clock.now());
        std::string text = common::json::dump_compact(line);
        text.push_back('\n');
        (void)append_rotating(state.folder() / kAppLogName, text);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void push(const LogState& state, Level level, std::string_view message,
          std::optional<common::json::Json> context) noexcept {
    push(state, common::time::system_clock(), level, message, std::move(context));
}

void append_stdio_line(const fs::path& folder, std::string_view line) noexcept {
    try {
        std::error_code ec;
        // A failure to create the folder is ignored. The append below then fails, and that failure
        // is dropped too.
        fs::create_directories(folder, ec);
        std::string text(line);
        text.push_back('\n');
        (void)append_rotating(folder / kStdioLogName, text);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace halvix::infrastructure::logging
