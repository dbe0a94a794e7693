#include "platform/updater/tree.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crash_points.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::platform::updater {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

constexpr std::size_t kRandomDigits = 12;
// Folders below a staging folder deeper than this are left (a tree the
// updater itself never makes).
constexpr int kMaxDepth = 256;

std::string staging_prefix(const fs::path& installed) {
    return fmt::format(".{}.update-", installed.filename().string());
}

fs::path sibling(const fs::path& installed) {
    return installed.parent_path() / (staging_prefix(installed) + platform::crypto::random_hex(kRandomDigits / 2));
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomDigits) return false;
    for (const char c : name.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The names in a folder (not "." and ".."); the folder's descriptor stays open.
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Removes everything inside the folder open as `dir_fd`, never following a
// link: each entry is reached through its parent's descriptor and opened with
// O_NOFOLLOW, so a link put in place of a folder meanwhile is removed as a link.
// Nor does it cross into another file system: what is mounted inside stays.
bool remove_contents(int dir_fd, int depth, const std::stop_token& stop) {
    if (depth > kMaxDepth) return false;
    struct stat own {};
    if (::fstat(dir_fd, &own) != 0) return false;
    bool all = true;
    for (const std::string& name : names_in(dir_fd)) {
        if (stop.stop_requested()) return false;
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            all = all && errno == ENOENT;
            continue;
        }
        if (info.st_dev != own.st_dev) {
            all = false;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            pipe_io::OwnedFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) {
                all = false;
                continue;
            }
            // A folder the release made read-only is still ours to empty.
            if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(sub.get(), info.st_mode | S_IRWXU);
            // Checked again on what was opened: a mount put there meanwhile stays.
            struct stat opened {};
            if (::fstat(sub.get(), &opened) != 0 || opened.st_dev != own.st_dev || opened.st_ino != info.st_ino) {
                all = false;
                continue;
            }
            if (!remove_contents(sub.get(), depth + 1, stop)) {
                all = false;
                continue;
            }
            sub.reset();
            all = (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && all;
        } else {
            all = (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) && all;
        }
    }
    return all;
}

// Removes the folder `name` of the folder open as `parent_fd` when it is a
// folder (not a link) owned by this user that no one holds; true when it went.
bool remove_unheld_folder(int parent_fd, const std::string& name, const std::stop_token& stop) {
    pipe_io::OwnedFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;  // gone, a link, or not a folder
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // A running install holds its folder: leave it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if ((info.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd.get(), info.st_mode | S_IRWXU);
    if (!remove_contents(fd.get(), 0, stop)) return false;
    return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::expected<StagingFolder, std::string> StagingFolder::create(const fs::path& installed) {
    if (installed.filename().empty()) {
        return std::unexpected("the installed application folder has no name");
    }
    // A clean-up that comes upon the new folder before it is held takes it
    // and removes it: then a fresh one is made (a few times at most).
    std::string why = "it was removed meanwhile";
    for (int attempt = 0; attempt < 4; ++attempt) {
        const fs::path staging = sibling(installed);
        if (::mkdir(staging.c_str(), 0700) != 0) {
            return std::unexpected(fmt::format("cannot create a staging folder beside the application: {}",
                                               errno_text(errno)));
        }
        pipe_io::OwnedFd held(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held.valid()) {
            why = errno_text(errno);
            continue;
        }
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            why = errno_text(errno);
            continue;
        }
        struct stat info {};
        if (::fstat(held.get(), &info) == 0 && info.st_nlink > 0) return StagingFolder(staging, std::move(held));
    }
    return std::unexpected(fmt::format("cannot hold a staging folder beside the application: {}", why));
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        held_ = std::move(other.held_);
    }
    return *this;
}

StagingFolder::~StagingFolder() { remove(); }

std::expected<fs::path, std::string> StagingFolder::make_folder(std::string_view name) const {
    const std::string folder(name);
    if (!held_.valid() || ::mkdirat(held_.get(), folder.c_str(), 0755) != 0 ||
        ::fchmodat(held_.get(), folder.c_str(), 0755, 0) != 0) {
        return std::unexpected(fmt::format("cannot create a staging folder beside the application: {}",
                                           errno_text(errno)));
    }
    return path_ / folder;
}

void StagingFolder::remove() noexcept {
    if (!held_.valid()) return;
    (void)remove_contents(held_.get(), 0, {});
    pipe_io::OwnedFd parent(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) (void)::unlinkat(parent.get(), path_.filename().c_str(), AT_REMOVEDIR);
    held_.reset();
}

std::size_t remove_leftover_staging(const fs::path& installed, std::stop_token stop) {
    if (installed.filename().empty()) return 0;
    const fs::path parent_path = installed.parent_path().empty() ? fs::path(".") : installed.parent_path();
    pipe_io::OwnedFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return 0;
    const std::string prefix = staging_prefix(installed);
    std::size_t removed = 0;
    for (const std::string& name : names_in(parent.get())) {
        if (stop.stop_requested()) break;
        if (!is_staging_name(name, prefix)) continue;
        if (remove_unheld_folder(parent.get(), name, stop)) ++removed;
    }
    return removed;
}

std::expected<fs::path, std::string> make_staging_folder(const fs::path& installed) {
    if (installed.filename().empty()) {
        return std::unexpected("the installed application folder has no name");
    }
    const fs::path staging = sibling(installed);
    if (::mkdir(staging.c_str(), 0755) != 0) {
        return std::unexpected(fmt::format("cannot create a staging folder beside the application: {}",
                                           errno_text(errno)));
    }
    return staging;
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::expected<void, std::string> swap_in(const fs::path& staged, const fs::path& installed,
                                        const std::function<void()>& in_place) {
    struct stat info {};
    if (::lstat(installed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("the installed application folder is missing");
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        if (in_place) in_place();
        common::crash_points::reached("update.swapped");
        remove_tree(staged);  // now the old tree
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return std::unexpected(fmt::format("cannot swap in the new application: {}", errno_text(errno)));
    }
    // No atomic exchange here: move the old tree aside (under a staging
    // folder's name, which the next start removes if this one is cut short),
    // then the new one in.
    const fs::path aside = sibling(installed);
    if (::rename(installed.c_str(), aside.c_str()) != 0) {
        return std::unexpected(fmt::format("cannot move the old application aside: {}", errno_text(errno)));
    }
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        const int error = errno;
        (void)::rename(aside.c_str(), installed.c_str());
        return std::unexpected(fmt::format("cannot move the new application in: {}", errno_text(error)));
    }
    if (in_place) in_place();
    common::crash_points::reached("update.swapped");
    remove_tree(aside);
    return {};
}

void remove_tree(const fs::path& path) noexcept {
    const fs::path parent_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    pipe_io::OwnedFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return;
    const std::string name = path.filename().string();
    pipe_io::OwnedFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Not a folder (or gone): a file or a link goes as it is.
        if (errno == ENOTDIR || errno == ELOOP) (void)::unlinkat(parent.get(), name.c_str(), 0);
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd.get(), info.st_mode | S_IRWXU);
    if (!remove_contents(fd.get(), 0, {})) return;
    fd.reset();
    (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

std::expected<void, std::string> exec_replace(const fs::path& executable, const std::vector<std::string>& args) {
    if (!executable.is_absolute()) {
        return std::unexpected("the executable to restart is not an absolute path");
    }
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(executable.string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(storage.front().c_str(), argv.data());
    return std::unexpected(fmt::format("cannot start the installed application: {}", errno_text(errno)));
}

}  // namespace halvix::platform::updater
