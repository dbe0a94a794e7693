/*
 * Works out per-user folders from the environment and the password database, and resolves fixed
 * system paths under a replaceable root. The root and the executable-path override live in
 * function-local statics guarded by one mutex, which both scoped test hooks also take. Each hook
 * swaps its value in on construction and restores the previous one on destruction, so hooks nest
 * correctly when destroyed in reverse order.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

#include "common/try.hpp"

namespace halvix::platform::paths {
namespace {

// One mutex guards both the root and the executable override.
std::mutex& root_mutex() {
    static std::mutex m;
    return m;
}

fs::path& root_storage() {
    // "/" by default, so system_path gives back the absolute path itself.
    static fs::path root = "/";
    return root;
}

std::optional<std::expected<fs::path, std::string>>& executable_override() {
    // Empty means no override; holding an expected lets a hook make executable_path fail with a
    // chosen text.
    static std::optional<std::expected<fs::path, std::string>> value;
    return value;
}

// An XDG variable counts only when it holds an absolute path.
std::expected<fs::path, std::string> xdg_dir(const char* variable, const char* fallback_below_home) {
    // Only a value starting with '/' counts; an empty or relative value such as "data" falls back
    // below home.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return fs::path(value);
    }
    auto home = home_dir();
    HALVIX_TRY(home);
    // With HOME=/home/u and XDG_DATA_HOME unset, data_dir gives /home/u/.local/share.
    return *home / fallback_below_home;
}

}  // namespace

std::expected<fs::path, std::string> home_dir() {
    // An empty HOME is treated as unset.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return fs::path(home);
    }
    // sysconf gives -1 when the system sets no limit; 16384 bytes is used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result);
    // A non-zero rc is a lookup error, while a null result means the uid has no entry; either, or
    // an empty home field, is an error.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        return std::unexpected(std::string("home directory not found"));
    }
    return fs::path(result->pw_dir);
}

#if defined(__APPLE__)
std::expected<fs::path, std::string> data_dir() {
    auto home = home_dir();
    // The error is returned unchanged.
    if (!home) return home;
    return *home / "Library" / "Application Support";
}
std::expected<fs::path, std::string> config_dir() {
    auto home = home_dir();
    if (!home) return home;
    return *home / "Library" / "Application Support";
}
std::expected<fs::path, std::string> log_base_dir() {
    auto home = home_dir();
    if (!home) return home;
    return *home / "Library" / "Logs";
}
#else
std::expected<fs::path, std::string> data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }
std::expected<fs::path, std::string> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
std::expected<fs::path, std::string> log_base_dir() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }
#endif

fs::path system_root() {
    std::lock_guard lock(root_mutex());
    return root_storage();
}

fs::path system_path(std::string_view absolute_path) {
    fs::path relative(absolute_path);
    // relative_path drops the leading root: "/etc/os-release" under root "/tmp/r" becomes
    // "/tmp/r/etc/os-release".
    relative = relative.relative_path();
    // system_root copies the root under the lock, so the join runs unlocked.
    return system_root() / relative;
}

ScopedSystemRoot::ScopedSystemRoot(fs::path root) {
    std::lock_guard lock(root_mutex());
    // Kept so the destructor can put back the root that was current before this hook.
    previous_ = root_storage();
    root_storage() = std::move(root);
}

ScopedSystemRoot::~ScopedSystemRoot() {
    std::lock_guard lock(root_mutex());
    root_storage() = previous_;
}

std::expected<fs::path, std::string> executable_path() {
    {
        std::lock_guard lock(root_mutex());
        // The override wins even when it holds an error; the copy is taken under the lock.
        if (executable_override()) return *executable_override();
    }
    std::error_code ec;
    // Reads the /proc/self/exe link; where it cannot be read, the filesystem error's message is
    // returned.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

ScopedExecutablePath::ScopedExecutablePath(std::expected<fs::path, std::string> path) {
    std::lock_guard lock(root_mutex());
    // std::exchange keeps the earlier override (possibly none), so nested hooks restore in turn.
    previous_ = std::exchange(executable_override(), std::move(path));
}

ScopedExecutablePath::~ScopedExecutablePath() {
    std::lock_guard lock(root_mutex());
    executable_override() = std::move(previous_);
}

}  // namespace halvix::platform::paths
