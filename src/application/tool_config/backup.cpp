#include "application/tool_config/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>


#include "common/crash_points.hpp"
#include "common/utf8.hpp"
#include "platform/durable_files.hpp"

namespace halvix::application::tool_config::backup {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// P rendered as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) { return common::utf8::to_valid(path.native()); }

void remove_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// Flushes a folder's entries (the rename just made) to stable storage; best effort.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string write_error(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return std::string(kPermissionDenied);
    }
    return error.message();
}

// ---- PrivateFile ----------------------------------------------------------

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PrivateFile::~PrivateFile() { (void)close(); }

std::error_code PrivateFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code PrivateFile::sync() {
    if (::fsync(fd_) != 0) return last_error();
    return {};
}

std::error_code PrivateFile::set_mode(unsigned mode) {
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

std::error_code PrivateFile::close() {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

// ---- Operations -----------------------------------------------------------

std::expected<PrivateFile, std::string> open_private(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(write_error(last_error()));
    PrivateFile file(fd);
    if (auto ec = file.set_mode(0600)) return std::unexpected(write_error(ec));
    return file;
}

fs::path backup_path_for(const fs::path& path, common::time::SystemTime at) {
    return fs::path(path_text(path) + ".bak." + common::time::format_local(at, "%Y%m%d-%H%M%S"));
}

std::expected<fs::path, std::string> backup(const fs::path& path, const common::time::Clock& clock) {
    const fs::path target = backup_path_for(path, clock.now());

    int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return std::unexpected(write_error(last_error()));
    struct SourceCloser {
        int fd;
        ~SourceCloser() { ::close(fd); }
    } source_closer{source};

    // The copy is made under a temporary name and renamed once it is on disk, so that a
    // crash never leaves an empty or partial file among the kept backups. The rename
    // replaces a backup of the same second.
    const fs::path temporary = platform::durable_files::temporary_path_for(path);
    auto copy = open_private(temporary);
    if (!copy) return std::unexpected(copy.error());
    auto fail = [&](std::error_code ec) -> std::expected<fs::path, std::string> {
        (void)copy->close();
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    };

    std::vector<char> buffer(64 * 1024);
    while (true) {
        ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_error());
        }
        if (got == 0) break;
        if (auto ec = copy->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return fail(ec);
    }
    if (auto ec = copy->sync()) return fail(ec);
    if (auto ec = copy->close()) return fail(ec);
    common::crash_points::reached("backup.copied");
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        auto ec = last_error();
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    }
    sync_folder(target.parent_path());
    cleanup_backups(path);
    return target;
}

void cleanup_backups(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return;
    const std::string prefix = path_text(path.filename()) + ".bak.";

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (path_text(it->path().filename()).starts_with(prefix)) backups.push_back(it->path());
    }
    // Within one folder the byte order of the names decides; the stamp format
    // makes that oldest-to-newest, so descending order puts the newest first.
    std::sort(backups.begin(), backups.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (std::size_t i = kKeptBackups; i < backups.size(); ++i) remove_quietly(backups[i]);
}

std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view text) {
    unsigned final_mode = 0600;
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0) final_mode = info.st_mode & 0700;

    // A temporary that a killed run left holds a whole settings text (tokens included):
    // it goes the next time the file is written.
    platform::durable_files::remove_stale_temporaries(path);
    const fs::path temporary = platform::durable_files::temporary_path_for(path);
    auto file = open_private(temporary);
    if (!file) return std::unexpected(file.error());

    auto fail = [&](std::error_code ec) -> std::expected<void, std::string> {
        (void)file->close();
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    };
    if (auto ec = file->write_all(text)) return fail(ec);
    if (auto ec = file->set_mode(final_mode)) return fail(ec);
    // The data must be on disk before the rename makes it the file, or a power
    // loss could leave an empty settings file behind.
    if (auto ec = file->sync()) return fail(ec);
    if (auto ec = file->close()) return fail(ec);
    common::crash_points::reached("atomic-write.synced");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto ec = last_error();
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    }
    common::crash_points::reached("atomic-write.renamed");
    sync_folder(path.parent_path());
    return {};
}

std::expected<std::optional<fs::path>, std::string> write_with_backup(const fs::path& path, std::string_view text,
                                                                      const common::time::Clock& clock) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(write_error(ec));
    }
    std::optional<fs::path> made;
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0) {
        auto copy = backup(path, clock);
        if (!copy) return std::unexpected(copy.error());
        made = std::move(*copy);
    }
    auto written = atomic_write(path, text);
    if (!written) return std::unexpected(written.error());
    return made;
}

}  // namespace halvix::application::tool_config::backup
