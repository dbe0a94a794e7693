#pragma once
// Where things live on this machine.
//
// Linux: data = $XDG_DATA_HOME or ~/.local/share, config = $XDG_CONFIG_HOME or
// ~/.config, state = $XDG_STATE_HOME or ~/.local/state (relative XDG values are
// ignored as the XDG rules say). macOS: ~/Library/Application Support,
// ~/Library/Preferences, ~/Library/Logs.
//
// The fixed system paths ("/Library/Managed Preferences/...") are resolved under
// a system root which is "/" in the application; only in-process tests move it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::platform::paths {

namespace fs = std::filesystem;

// The user's home: HOME when set and not empty, else the password database.
std::expected<fs::path, std::string> home_dir();
std::expected<fs::path, std::string> data_dir();
std::expected<fs::path, std::string> config_dir();
// Base folder for logs (Linux: the XDG state folder; macOS: ~/Library/Logs).
std::expected<fs::path, std::string> log_base_dir();

// An absolute system path such as "/Library/Application Support/GitHubCopilot/x.json"
// resolved under the current system root.
fs::path system_path(std::string_view absolute_path);
fs::path system_root();

// Test hook: points system_path() at another folder for the life of the object.
class ScopedSystemRoot {
public:
    explicit ScopedSystemRoot(fs::path root);
    ~ScopedSystemRoot();
    ScopedSystemRoot(const ScopedSystemRoot&) = delete;
    ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

private:
    fs::path previous_;
};

// The running executable's path (/proc/self/exe on Linux).
std::expected<fs::path, std::string> executable_path();

// Test hook: makes executable_path() give `path` (or, with an error text, fail
// with it) for the life of the object.
class ScopedExecutablePath {
public:
    explicit ScopedExecutablePath(std::expected<fs::path, std::string> path);
    ~ScopedExecutablePath();
    ScopedExecutablePath(const ScopedExecutablePath&) = delete;
    ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;

private:
    std::optional<std::expected<fs::path, std::string>> previous_;
};

}  // namespace halvix::platform::paths
