/*
 * Implements the temporary-file scheme. temporary_path_for names a temporary after the target,
 * this process id and a random 64-bit value. remove_stale_temporaries parses those names back to
 * find the ones left behind. sync_file, sync_folder and rename_into_place supply the
 * fsync-then-rename steps, and their failures carry strerror text.
 */
#include "platform/durable_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "platform/crypto/random.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::platform::durable_files {

namespace {

// kill with signal 0 only probes the process: success, or EPERM for a process owned by someone
// else, means it exists.
bool is_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool is_hex(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The process id of a temporary's name: "<prefix><pid>.<hex>[suffix]"; none otherwise.
std::optional<pid_t> temporary_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    long long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
    // Only decimal digits filling the whole part before the dot, in 1..0x7fffffff, are accepted;
    // for example, 12x.ab and 0.ab give none.
    if (error != std::errc() || end != name.data() + dot || pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    std::string_view rest = name.substr(dot + 1);
    std::size_t hex = 0;
    while (hex < rest.size() && is_hex(rest.substr(hex, 1))) ++hex;
    if (hex == 0) return std::nullopt;
    rest.remove_prefix(hex);
    // A helper's own suffix ("-journal", "-wal") may follow.
    if (!rest.empty() && rest.front() != '-') return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
    return fs::path(fmt::format("{}.tmp.{}.{:016x}", path.native(), ::getpid(), platform::crypto::random_u64()));
}

void remove_stale_temporaries(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const std::string prefix = path.filename().native() + ".tmp.";
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> stale;
    const std::time_t now = std::time(nullptr);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto pid = temporary_pid(it->path().filename().native(), prefix);
        if (!pid) continue;
        struct stat info {};
        // lstat keeps symbolic links and other non-regular entries out, even when their names
        // match.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Example: kStaleTemporaryAge is 600 seconds, so a temporary last modified 601 seconds ago
        // is old and goes even if its pid runs.
        const bool old = now - info.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge).count();
        if (old || !is_running(*pid)) stale.push_back(it->path());
    }
    // Removal waits until the listing is done so the folder does not change while it is iterated;
    // unlink failures are ignored.
    for (const auto& file : stale) (void)::unlink(file.c_str());
}

std::expected<void, std::string> sync_file(const fs::path& file) {
    const pipe_io::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
    if (::fsync(fd.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

void sync_folder(const fs::path& folder) {
    const pipe_io::OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

std::expected<void, std::string> rename_into_place(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::string(std::strerror(errno)));
    // The folder is flushed so the rename itself survives a crash; a failed flush does not fail
    // the call.
    sync_folder(to.parent_path());
    return {};
}

}  // namespace halvix::platform::durable_files
