#include "platform/updater/tree.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "common/crash_points.hpp"
#include "platform/crypto/random.hpp"
#include "platform/files.hpp"
#include "platform/restart.hpp"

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

// What the clean-up knows of an object: its kind, its file system and the
// mount it was reached through. Two objects of one file system can still lie
// in two mounts (a folder bound elsewhere): only the mount tells them apart.
struct Place {
    mode_t mode = 0;
    uid_t owner = 0;
    ino_t inode = 0;
    dev_t device = 0;
    // The mount's id; none when the system tells neither way below.
    std::optional<std::uint64_t> mount;
};

// The mount of the open object `fd` as /proc/self/fdinfo shows it (systems
// whose statx does not give it: Linux before 5.8).
std::optional<std::uint64_t> mount_in_fdinfo(int fd) {
    auto text = files::read_regular(fmt::format("/proc/self/fdinfo/{}", fd), {.max_bytes = 64 * 1024});
    if (!text) return std::nullopt;
    constexpr std::string_view kField = "mnt_id:";
    for (std::size_t at = 0; at < text->size();) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(kField)) continue;
        line.remove_prefix(kField.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t id = 0;
        if (line.empty()) return std::nullopt;
        for (const char c : line) {
            if (c < '0' || c > '9') return std::nullopt;
            id = id * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return id;
    }
    return std::nullopt;
}

// The place of `name` in the folder open as `dir_fd` (of the open object
// itself when `name` is empty), never following a link nor triggering an
// automount; none (errno set) when it cannot be read.
std::optional<Place> place_of(int dir_fd, const char* name) {
    const bool itself = name[0] == '\0';
    struct statx info {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (itself ? AT_EMPTY_PATH : 0);
    if (::statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &info) != 0) {
        return std::nullopt;
    }
    Place place;
    place.mode = info.stx_mode;
    place.owner = info.stx_uid;
    place.inode = info.stx_ino;
    place.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    if ((info.stx_mask & STATX_MNT_ID) != 0) {
        place.mount = info.stx_mnt_id;
    } else if (itself) {
        place.mount = mount_in_fdinfo(dir_fd);
    } else {
        const int saved = errno;
        pipe_io::OwnedFd opened(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (opened.valid()) place.mount = mount_in_fdinfo(opened.get());
        errno = saved;
    }
    return place;
}

// Whether `inner` lies in the same file system and the same mount as
// `outer`: not a mount point, nor something reached through one. Without
// mount ids on either side the device decides alone; an id on only one side
// says nothing sure, and counts as another mount.
bool same_mount(const Place& outer, const Place& inner) {
    if (inner.device != outer.device) return false;
    if (!outer.mount && !inner.mount) return true;
    return outer.mount == inner.mount;
}

// Removes everything inside the folder open as `dir_fd`, never following a
// link: each entry is reached through its parent's descriptor and opened with
// O_NOFOLLOW, so a link put in place of a folder meanwhile is removed as a link.
// Nor does it enter a mount (another file system, or a folder of this one
// bound there): a mount point and what is under it stay.
bool remove_contents(int dir_fd, int depth, const std::stop_token& stop) {
    if (depth > kMaxDepth) return false;
    const auto own = place_of(dir_fd, "");
    if (!own) return false;
    bool all = true;
    for (const std::string& name : names_in(dir_fd)) {
        if (stop.stop_requested()) return false;
        const auto entry = place_of(dir_fd, name.c_str());
        if (!entry) {
            all = all && errno == ENOENT;
            continue;
        }
        if (!same_mount(*own, *entry)) {
            all = false;
            continue;
        }
        if (S_ISDIR(entry->mode)) {
            pipe_io::OwnedFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) {
                all = false;
                continue;
            }
            // Checked again on what was opened: a mount put there meanwhile stays.
            const auto opened = place_of(sub.get(), "");
            if (!opened || !same_mount(*own, *opened) || opened->inode != entry->inode) {
                all = false;
                continue;
            }
            // A folder the release made read-only is still ours to empty.
            if ((opened->mode & S_IRWXU) != S_IRWXU) (void)::fchmod(sub.get(), opened->mode | S_IRWXU);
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

// The folder `name` of the folder open as `parent_fd`, opened, when it is a
// folder (not a link) in the parent's own mount (not a mount point).
pipe_io::OwnedFd open_folder_in_mount(int parent_fd, const std::string& name, Place& place) {
    const auto parent = place_of(parent_fd, "");
    if (!parent) return {};
    pipe_io::OwnedFd fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};  // gone, a link, or not a folder
    const auto opened = place_of(fd.get(), "");
    if (!opened || !S_ISDIR(opened->mode) || !same_mount(*parent, *opened)) return {};
    place = *opened;
    return fd;
}

// Removes the folder `name` of the folder open as `parent_fd` when it is a
// folder (not a link, nor a mount point) owned by this user that no one
// holds; true when it went.
bool remove_unheld_folder(int parent_fd, const std::string& name, const std::stop_token& stop) {
    Place info;
    pipe_io::OwnedFd fd = open_folder_in_mount(parent_fd, name, info);
    if (!fd.valid() || info.owner != ::geteuid()) return false;
    // A running install holds its folder: leave it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if ((info.mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd.get(), info.mode | S_IRWXU);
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
    const auto parent_place = place_of(parent.get(), "");
    const auto entry = place_of(parent.get(), name.c_str());
    if (!parent_place || !entry || !same_mount(*parent_place, *entry)) return;  // gone, or a mount point: left
    if (!S_ISDIR(entry->mode)) {
        // A file or a link goes as it is.
        (void)::unlinkat(parent.get(), name.c_str(), 0);
        return;
    }
    Place info;
    pipe_io::OwnedFd fd = open_folder_in_mount(parent.get(), name, info);
    if (!fd.valid()) return;
    if ((info.mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd.get(), info.mode | S_IRWXU);
    if (!remove_contents(fd.get(), 0, {})) return;
    fd.reset();
    (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

std::expected<void, std::string> exec_replace(const fs::path& executable, const std::vector<std::string>& args) {
    if (!executable.is_absolute()) {
        return std::unexpected("the executable to restart is not an absolute path");
    }
    // The restart's one last step: the single-instance claim and a signal that
    // comes meanwhile pass to the new image, as for every restart.
    const restart::Command command(executable, args);
    if (restart::replace(command, 0) == restart::NotReplaced::Signalled) {
        return std::unexpected(std::string("the restart was called off: the application is ending"));
    }
    return std::unexpected(fmt::format("cannot start the installed application: {}", errno_text(errno)));
}

}  // namespace halvix::platform::updater
