#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/core.h>

namespace halvix::platform::private_files {
namespace {

// Items kept here are a few dozen bytes; anything far larger is not ours.
constexpr off_t kMaxFileSize = 1 << 20;

std::string os_error(const fs::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

fs::path temporary_name(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return file.parent_path() /
           fmt::format(".{}.tmp-{}-{}-{:x}", file.filename().string(), ::getpid(), counter.fetch_add(1), rng());
}

std::expected<void, std::string> write_all(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(path, errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Makes a rename or link in `dir` durable.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes `content` to a new temporary file beside `file` and returns its path.
std::expected<fs::path, std::string> write_temporary(const fs::path& file, std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = temporary_name(file);
        int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (raw < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            return std::unexpected(os_error(temp, errno));
        }
        Fd fd(raw);
        std::expected<void, std::string> done;
        if (::fchmod(fd.get(), 0600) != 0) {
            done = std::unexpected(os_error(temp, errno));
        } else {
            done = write_all(fd.get(), content, temp);
        }
        if (done && ::fsync(fd.get()) != 0) done = std::unexpected(os_error(temp, errno));
        if (done && ::close(fd.release()) != 0) done = std::unexpected(os_error(temp, errno));
        if (!done) {
            ::unlink(temp.c_str());
            return std::unexpected(done.error());
        }
        return temp;
    }
}

}  // namespace

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", dir.parent_path().string(), ec.message()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(dir, errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{}: not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(fmt::format("{}: belongs to another user", dir.string()));
    }
    // Group and others lose every right; what the owner may do is left as it is.
    if ((st.st_mode & 07077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        return std::unexpected(os_error(dir, errno));
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read(const fs::path& file) {
    int raw = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        if (errno == ELOOP) return std::unexpected(fmt::format("{}: is a symbolic link", file.string()));
        return std::unexpected(os_error(file, errno));
    }
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(file, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{}: not a regular file", file.string()));
    if (st.st_size > kMaxFileSize) return std::unexpected(fmt::format("{}: file too large", file.string()));
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(file, errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > static_cast<std::size_t>(kMaxFileSize)) {
            return std::unexpected(fmt::format("{}: file too large", file.string()));
        }
    }
    ::explicit_bzero(buffer, sizeof buffer);
    return std::optional<std::string>(std::move(content));
}

std::expected<void, std::string> write_replace(const fs::path& file, std::string_view content) {
    auto temp = write_temporary(file, content);
    if (!temp) return std::unexpected(temp.error());
    if (::rename(temp->c_str(), file.c_str()) != 0) {
        int error = errno;
        ::unlink(temp->c_str());
        return std::unexpected(os_error(file, error));
    }
    sync_dir(file.parent_path());
    return {};
}

std::expected<std::string, std::string> create_if_absent(const fs::path& file, std::string_view content) {
    // link() refuses an existing name, which makes "create unless present" one step;
    // the content is complete before the name appears.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto temp = write_temporary(file, content);
        if (!temp) return std::unexpected(temp.error());
        int rc = ::link(temp->c_str(), file.c_str());
        int error = errno;
        ::unlink(temp->c_str());
        if (rc == 0) {
            sync_dir(file.parent_path());
            return std::string(content);
        }
        if (error != EEXIST) return std::unexpected(os_error(file, error));
        auto existing = read(file);
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return std::move(**existing);
        // Removed again in between: try once more.
    }
    return std::unexpected(fmt::format("{}: keeps appearing and disappearing", file.string()));
}

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(file, errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int error = errno;
        ::close(fd);
        return std::unexpected(os_error(file, error));
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace halvix::platform::private_files
