#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/durable_files.hpp"

namespace halvix::platform::files {

namespace {

std::error_code os_error(int error) { return {error, std::generic_category()}; }
std::error_code last_error() { return os_error(errno); }

std::expected<WritableFile, std::error_code> open_writable(const fs::path& path, int flags, unsigned mode) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return WritableFile(pipe_io::OwnedFd(fd));
}

}  // namespace

std::expected<std::string, ReadError> read_regular(const fs::path& path, const ReadOptions& options) {
    using Kind = ReadError::Kind;
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!options.follow_links) flags |= O_NOFOLLOW;
    pipe_io::OwnedFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return std::unexpected(ReadError{Kind::Open, last_error()});
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(ReadError{Kind::Read, last_error()});
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(ReadError{Kind::NotRegular, std::make_error_code(S_ISDIR(info.st_mode)
                                                                                    ? std::errc::is_a_directory
                                                                                    : std::errc::invalid_argument)});
    }
    const auto too_large = [] { return ReadError{Kind::TooLarge, std::make_error_code(std::errc::file_too_large)}; };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > options.max_bytes) return std::unexpected(too_large());
    // A regular file never blocks; the reads below wait for slow storage as usual.
    if (const int mode = ::fcntl(fd.get(), F_GETFL); mode >= 0) ::fcntl(fd.get(), F_SETFL, mode & ~O_NONBLOCK);

    // Room for the size the file had plus one byte, so that the end is seen
    // without growing the buffer unless the file grew meanwhile.
    std::string bytes;
    bytes.resize(std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > options.max_bytes) return std::unexpected(too_large());
            const std::size_t grown = bytes.size() > options.max_bytes / 2 ? options.max_bytes : bytes.size() * 2;
            bytes.resize(std::max(grown, used) + 1);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{Kind::Read, last_error()});
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > options.max_bytes) return std::unexpected(too_large());
    bytes.resize(used);
    return bytes;
}

// ---- WritableFile -----------------------------------------------------------

std::expected<WritableFile, std::error_code> WritableFile::create_new(const fs::path& path, unsigned mode) {
    auto fd = open_writable(path, O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!fd) return fd;
    if (auto failed = fd->set_mode(mode)) return std::unexpected(failed);
    return fd;
}

std::expected<WritableFile, std::error_code> WritableFile::create_or_truncate(const fs::path& path, unsigned mode) {
    return open_writable(path, O_CREAT | O_TRUNC, mode);
}

std::expected<WritableFile, std::error_code> WritableFile::open_append(const fs::path& path, unsigned mode) {
    return open_writable(path, O_CREAT | O_APPEND, mode);
}

std::error_code WritableFile::write_all(std::string_view bytes) {
    auto written = pipe_io::write_all_waiting(fd_.get(), bytes);
    return written ? std::error_code() : written.error().code;
}

std::error_code WritableFile::sync() {
    if (::fsync(fd_.get()) != 0) return last_error();
    return {};
}

std::error_code WritableFile::set_mode(unsigned mode) {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

std::error_code WritableFile::close() {
    if (!fd_.valid()) return {};
    if (::close(fd_.release()) != 0 && errno != EINTR) return last_error();
    return {};
}

// ---- Whole files ------------------------------------------------------------

std::error_code copy_into(const fs::path& source, WritableFile& into) {
    pipe_io::OwnedFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from.valid()) return last_error();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return {};
        if (auto failed = into.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return failed;
        }
    }
}

std::error_code remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code create_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    return error;
}

std::optional<unsigned> permission_bits(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<unsigned>(info.st_mode & 07777);
}

std::optional<std::uint64_t> size_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::expected<void, ReplaceError> replace_atomically(const fs::path& path, std::string_view bytes,
                                                     const fs::path& temporary, const ReplaceOptions& options) {
    auto file = WritableFile::create_new(temporary, 0600);
    if (!file) return std::unexpected(ReplaceError{file.error(), temporary});
    auto fail = [&](std::error_code error) -> std::expected<void, ReplaceError> {
        (void)file->close();
        (void)remove_file(temporary);
        return std::unexpected(ReplaceError{error, temporary});
    };
    if (auto failed = file->write_all(bytes)) return fail(failed);
    if (options.mode != 0600) {
        if (auto failed = file->set_mode(options.mode)) return fail(failed);
    }
    // The data must be on disk before the rename makes it the file, or a power
    // loss could leave an empty file behind.
    if (auto failed = file->sync()) return fail(failed);
    if (auto failed = file->close()) return fail(failed);
    if (options.after_sync) options.after_sync();
    if (auto failed = rename_path(temporary, path)) {
        (void)remove_file(temporary);
        return std::unexpected(ReplaceError{failed, path});
    }
    if (options.after_rename) options.after_rename();
    durable_files::sync_folder(path.parent_path());
    return {};
}

std::error_code append(const fs::path& path, std::string_view line, unsigned mode) {
    auto file = WritableFile::open_append(path, mode);
    if (!file) return file.error();
    if (auto failed = file->set_mode(mode)) return failed;
    if (auto failed = file->write_all(line)) return failed;
    return file->close();
}

}  // namespace halvix::platform::files
