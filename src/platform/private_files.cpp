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

#include "common/try.hpp"
#include "platform/durable_files.hpp"
#include "platform/files.hpp"

namespace halvix::platform::private_files {
namespace {

// Items kept here are a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string os_error(const fs::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

fs::path temporary_name(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return file.parent_path() /
           fmt::format(".{}.tmp-{}-{}-{:x}", file.filename().string(), ::getpid(), counter.fetch_add(1), rng());
}

// Writes `content` to a new temporary file beside `file` and returns its path.
std::expected<fs::path, std::string> write_temporary(const fs::path& file, std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = temporary_name(file);
        auto created = files::WritableFile::create_new(temp, 0600);
        if (!created) {
            if (created.error() == std::errc::file_exists && attempt < 8) continue;
            return std::unexpected(os_error(temp, created.error().value()));
        }
        std::error_code failed = created->write_all(content);
        if (!failed) failed = created->sync();
        if (!failed) failed = created->close();
        if (failed) {
            (void)created->close();
            (void)files::remove_file(temp);
            return std::unexpected(os_error(temp, failed.value()));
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
    using Kind = files::ReadError::Kind;
    auto content = files::read_regular(file, {.max_bytes = kMaxFileSize, .follow_links = false});
    if (content) return std::optional<std::string>(std::move(*content));
    const auto& failure = content.error();
    switch (failure.kind) {
        case Kind::Open:
            if (failure.error == std::errc::no_such_file_or_directory || failure.error == std::errc::not_a_directory) {
                return std::optional<std::string>();
            }
            if (failure.error == std::errc::too_many_symbolic_link_levels) {
                return std::unexpected(fmt::format("{}: is a symbolic link", file.string()));
            }
            break;
        case Kind::NotRegular: return std::unexpected(fmt::format("{}: not a regular file", file.string()));
        case Kind::TooLarge: return std::unexpected(fmt::format("{}: file too large", file.string()));
        case Kind::Read: break;
    }
    return std::unexpected(os_error(file, failure.error.value()));
}

std::expected<void, std::string> write_replace(const fs::path& file, std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        auto replaced = files::replace_atomically(file, content, temporary_name(file));
        if (replaced) return {};
        const auto& failure = replaced.error();
        if (failure.path != file && failure.error == std::errc::file_exists && attempt < 8) continue;
        return std::unexpected(os_error(failure.path, failure.error.value()));
    }
}

std::expected<std::string, std::string> create_if_absent(const fs::path& file, std::string_view content) {
    // link() refuses an existing name, which makes "create unless present" one step;
    // the content is complete before the name appears.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto temp = write_temporary(file, content);
        HALVIX_TRY(temp);
        int rc = ::link(temp->c_str(), file.c_str());
        int error = errno;
        ::unlink(temp->c_str());
        if (rc == 0) {
            durable_files::sync_folder(file.parent_path());
            return std::string(content);
        }
        if (error != EEXIST) return std::unexpected(os_error(file, error));
        auto existing = read(file);
        HALVIX_TRY(existing);
        if (*existing) return std::move(**existing);
        // Removed again in between: try once more.
    }
    return std::unexpected(fmt::format("{}: keeps appearing and disappearing", file.string()));
}

std::expected<FileLock, std::string> FileLock::acquire(const fs::path& file) {
    pipe_io::OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(os_error(file, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(file, errno));
    }
    return FileLock(std::move(fd));  // closing the descriptor releases the lock
}

}  // namespace halvix::platform::private_files
