/*
 * Implements descriptor-based file I/O. Every failure is reported as an IoError tagged with the
 * step it failed at: Open, Read, Write, Rename or Other. read_regular reads a whole regular file
 * under a byte limit, and WritableFile wraps a descriptor for creating, appending, syncing and
 * closing. replace_atomically chains these steps: write a temporary, set its mode, fsync, close,
 * rename, flush the folder. Temporary naming, stale clean-up and FolderListing come with them, and
 * opening a folder reports an IoError on failure.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <vector>

#include <fmt/core.h>

#include "platform/crypto/random.hpp"

namespace halvix::platform::files {

namespace {

using Step = IoError::Step;

// errno is read at call time, so this must run right after the failing system call, before
// anything else can change errno.
IoError last_error(Step step = Step::Other) { return IoError::from_errno(errno, step); }

std::expected<WritableFile, IoError> open_writable(const fs::path& path, int flags, unsigned mode) {
    int fd = -1;
    // open is retried while a signal interrupts it.
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error(Step::Open));
    return WritableFile(pipe_io::OwnedFd(fd));
}

// Tags a failed step's error with the step, for callers that tell steps apart.
std::expected<void, IoError> at_step(std::expected<void, IoError> result, Step step) {
    // Only the step of a failed result changes; a success passes through.
    if (!result) result.error().step = step;
    return result;
}

}  // namespace

// ---- Reading ----------------------------------------------------------------

std::expected<std::string, IoError> read_regular(const fs::path& path, const ReadOptions& options) {
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer, and O_NOCTTY stops a
    // terminal from becoming the controlling one. O_NOFOLLOW makes open fail on a final symbolic
    // link when links are not to be followed.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!options.follow_links) flags |= O_NOFOLLOW;
    pipe_io::OwnedFd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return std::unexpected(last_error(Step::Open));
    struct stat info {};
    // fstat on the open descriptor checks the very file that will be read, not whatever the path
    // names later.
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error(Step::Read));
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(IoError::of(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                                 : std::errc::invalid_argument,
                                           "not a regular file", Step::Read));
    }
    const auto too_large = [] { return IoError::of(std::errc::file_too_large, "file too large", Step::Read); };
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // This check uses the size at open time; the file may still grow, which the read loop checks
    // again.
    if (size > options.max_bytes) return std::unexpected(too_large());
    // A regular file never blocks; the reads below wait for slow storage as usual.
    if (const int mode = ::fcntl(fd.get(), F_GETFL); mode >= 0) ::fcntl(fd.get(), F_SETFL, mode & ~O_NONBLOCK);

    // Room for the size the file had plus one byte, so that the end is seen
    // without growing the buffer unless the file grew meanwhile.
    std::string bytes;
    // Example: a 100-byte file gets a 4096-byte buffer, and a 10000-byte file gets one of 10001
    // bytes.
    bytes.resize(std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 4096));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > options.max_bytes) return std::unexpected(too_large());
            // Growth doubles until past half the limit, then jumps to the limit, always resizing
            // one byte above. Example with max_bytes 10000 and a file that grows during the read:
            // 4096 becomes 8193, then 10001; filling that gives used 10001 > 10000, which is too
            // large, so at most max_bytes + 1 bytes are read.
            const std::size_t grown = bytes.size() > options.max_bytes / 2 ? options.max_bytes : bytes.size() * 2;
            bytes.resize(std::max(grown, used) + 1);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error(Step::Read));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Needed when the first buffer, at least 4096 bytes, is larger than the limit: a file that
    // grew can pass max_bytes without the buffer ever filling.
    if (used > options.max_bytes) return std::unexpected(too_large());
    bytes.resize(used);
    return bytes;
}

// ---- Writing ----------------------------------------------------------------

std::expected<WritableFile, IoError> WritableFile::create_new(const fs::path& path, unsigned mode) {
    // O_EXCL with O_NOFOLLOW fails when anything already has the name, a symbolic link included.
    // The mode is set again afterwards because open applies the umask to it.
    auto file = open_writable(path, O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!file) return file;
    if (auto set = file->set_mode(mode); !set) return std::unexpected(std::move(set.error()));
    return file;
}

std::expected<WritableFile, IoError> WritableFile::create_or_truncate(const fs::path& path, unsigned mode) {
    // Unlike create_new, the mode matters only when the file is created, and then the umask
    // applies to it.
    return open_writable(path, O_CREAT | O_TRUNC, mode);
}

std::expected<WritableFile, IoError> WritableFile::open_append(const fs::path& path, unsigned mode) {
    return open_writable(path, O_CREAT | O_APPEND, mode);
}

std::expected<void, IoError> WritableFile::write_all(std::string_view bytes) {
    return at_step(pipe_io::write_all_waiting(fd_.get(), bytes), Step::Write);
}

std::expected<void, IoError> WritableFile::sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(last_error(Step::Write));
    return {};
}

std::expected<void, IoError> WritableFile::set_mode(unsigned mode) {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error(Step::Write));
    return {};
}

std::expected<void, IoError> WritableFile::close() {
    if (!fd_.valid()) return {};
    // release hands the descriptor over first so OwnedFd does not close it again; a close
    // interrupted by a signal counts as success.
    if (::close(fd_.release()) != 0 && errno != EINTR) return std::unexpected(last_error(Step::Write));
    return {};
}

std::expected<void, IoError> copy_into(const fs::path& source, WritableFile& into) {
    pipe_io::OwnedFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!from.valid()) return std::unexpected(last_error(Step::Open));
    // Copies in 64 KiB chunks, retrying interrupted reads, until end of file; the target is
    // neither synced nor closed here.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error(Step::Read));
        }
        if (got == 0) return {};
        if (auto written = into.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !written) {
            return written;
        }
    }
}

std::expected<void, IoError> append(const fs::path& path, std::string_view line, unsigned mode) {
    auto file = WritableFile::open_append(path, mode);
    if (!file) return std::unexpected(std::move(file.error()));
    // The mode is set on every append, so an existing file also ends up with mode, not only a new
    // one.
    if (auto set = file->set_mode(mode); !set) return set;
    if (auto written = file->write_all(line); !written) return written;
    return file->close();
}

// ---- Durable replacement ----------------------------------------------------

namespace {

bool is_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The process id of a temporary's name: "<prefix><pid>.<hex>[suffix]"; none otherwise.
std::optional<pid_t> temporary_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    long long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + dot, pid);
    if (error != std::errc() || end != name.data() + dot || pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    std::string_view rest = name.substr(dot + 1);
    std::size_t hex = 0;
    while (hex < rest.size() && is_lower_hex(rest[hex])) ++hex;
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
    auto listing = FolderListing::open(folder);
    if (!listing) return;
    std::vector<fs::path> stale;
    const std::time_t now = std::time(nullptr);
    for (auto step = listing->next(); step.kind == FolderListing::Step::Kind::Name; step = listing->next()) {
        // The loop stops at the first step that is not a name, so an unreadable entry ends the
        // scan just as the end does.
        const auto pid = temporary_pid(step.name, prefix);
        if (!pid) continue;
        const fs::path file = folder / step.name;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const bool old =
            now - info.st_mtime > std::chrono::duration_cast<std::chrono::seconds>(kStaleTemporaryAge).count();
        if (old || !is_running(*pid)) stale.push_back(file);
    }
    for (const auto& file : stale) (void)::unlink(file.c_str());
}

std::expected<void, IoError> sync_file(const fs::path& file) {
    const pipe_io::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::unexpected(last_error(Step::Open));
    if (::fsync(fd.get()) != 0) return std::unexpected(last_error(Step::Write));
    return {};
}

void sync_folder(const fs::path& folder) {
    const pipe_io::OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

std::expected<void, IoError> rename_into_place(const fs::path& from, const fs::path& to) {
    // These are the last two steps of replace_atomically, with a failure tagged Rename by
    // rename_path.
    if (auto renamed = rename_path(from, to); !renamed) return renamed;
    sync_folder(to.parent_path());
    return {};
}

std::expected<void, IoError> replace_atomically(const fs::path& path, std::string_view bytes,
                                                const fs::path& temporary, const ReplaceOptions& options) {
    // The temporary is created exclusively and readable only by its owner until the final mode is
    // set; an existing file with that name fails the call.
    auto file = WritableFile::create_new(temporary, 0600);
    if (!file) return std::unexpected(std::move(file.error()));
    // Every failure before the rename closes and deletes the temporary, leaving path as it was;
    // clean-up errors are dropped.
    auto fail = [&](IoError error) -> std::expected<void, IoError> {
        (void)file->close();
        (void)remove_file(temporary);
        return std::unexpected(std::move(error));
    };
    if (auto written = file->write_all(bytes); !written) return fail(std::move(written.error()));
    if (options.mode != 0600) {
        if (auto set = file->set_mode(options.mode); !set) return fail(std::move(set.error()));
    }
    // The data must be on disk before the rename makes it the file, or a power
    // loss could leave an empty file behind.
    if (auto synced = file->sync(); !synced) return fail(std::move(synced.error()));
    if (auto closed = file->close(); !closed) return fail(std::move(closed.error()));
    // after_sync runs once the data is on disk but before path changes, and after_rename runs once
    // the new file is in place but before the folder is flushed.
    if (options.after_sync) options.after_sync();
    if (auto renamed = rename_path(temporary, path); !renamed) {
        (void)remove_file(temporary);
        return renamed;
    }
    if (options.after_rename) options.after_rename();
    sync_folder(path.parent_path());
    return {};
}

// ---- Paths and folders ------------------------------------------------------

std::expected<void, IoError> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, IoError> rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error(Step::Rename));
    return {};
}

std::expected<void, IoError> create_folders(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    // The library's error_code becomes the IoError unchanged, with step Other.
    if (error) return std::unexpected(IoError{error, error.message(), IoError::Step::Other});
    return {};
}

std::expected<Metadata, IoError> metadata(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
    // bits; for example, a 0644 regular file gives 0644.
    return Metadata{static_cast<unsigned>(info.st_mode & 07777), static_cast<std::uint64_t>(info.st_size),
                  ModificationTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                   static_cast<std::int64_t>(info.st_mtim.tv_nsec)}};
}

struct FolderListing::Handle {
    DIR* dir = nullptr;
    ~Handle() {
        if (dir != nullptr) ::closedir(dir);
    }
};

FolderListing::FolderListing(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

std::expected<FolderListing, IoError> FolderListing::open(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // Unlike the file_status version, the reason the folder could not be opened is returned,
    // tagged Open.
    if (dir == nullptr) return std::unexpected(last_error(IoError::Step::Open));
    auto handle = std::make_unique<Handle>();
    handle->dir = dir;
    return FolderListing(std::move(handle));
}

FolderListing::Step FolderListing::next() {
    if (!handle_ || handle_->dir == nullptr) return {Step::Kind::End, {}};
    // errno is cleared because a null result from readdir means either the end or an error.
    errno = 0;
    const dirent* entry = ::readdir(handle_->dir);
    if (entry != nullptr) return {Step::Kind::Name, entry->d_name};
    if (errno != 0) return {Step::Kind::Unreadable, {}};
    return {Step::Kind::End, {}};
}

bool has_entries(const fs::path& folder) {
    // A folder that cannot be opened counts as empty.
    auto listing = FolderListing::open(folder);
    if (!listing) return false;
    for (;;) {
        const FolderListing::Step step = listing->next();
        switch (step.kind) {
            case FolderListing::Step::Kind::End: return false;
            case FolderListing::Step::Kind::Unreadable: return true;  // an entry that cannot be read still counts
            case FolderListing::Step::Kind::Name:
                if (step.name != "." && step.name != "..") return true;
                break;
        }
    }
}

}  // namespace halvix::platform::files
