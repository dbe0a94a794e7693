/*
 * Keeps small owner-only files in an owner-only folder using POSIX calls. ensure_private_dir
 * prepares and narrows the folder. read refuses links and non-regular files and turns a missing
 * file into an empty result. write_replace and create_if_absent stage content in an exclusively
 * created temporary beside the target, named by temporary_name, and try a fresh name when one is
 * already taken. FileLock::acquire polls a non-blocking flock with growing pauses, sleeping on a
 * process-wide condition variable that end_lock_waits sets for good.
 */
#include "platform/private_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/files.hpp"

namespace halvix::platform::private_files {
namespace {

// Items kept here are a few dozen bytes; anything far larger is not ours.
constexpr std::size_t kMaxFileSize = 1 << 20;

// `error` with the file named in front of its message.
IoError about(const fs::path& path, IoError error) {
    // Only the message changes; the code and step stay, so callers can still test them.
    error.message = fmt::format("{}: {}", path.string(), error.message);
    return error;
}

// Takes the errno value as an argument, so callers save errno before making any other call.
IoError os_error(const fs::path& path, int error) { return about(path, IoError::from_errno(error)); }

IoError refused(const fs::path& path, std::errc code, std::string_view why) {
    return about(path, IoError::of(code, std::string(why)));
}

// Beside the target, so link and rename stay in one folder, for example "/x/.key.tmp-4242-0-1f3a…"
// for "/x/key". The process id, the shared counter and a random value make clashes between threads
// and processes unlikely.
fs::path temporary_name(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    // One generator per thread, so no lock is needed; the counter is the state shared across
    // threads.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return file.parent_path() /
           fmt::format(".{}.tmp-{}-{}-{:x}", file.filename().string(), ::getpid(), counter.fetch_add(1), rng());
}

// Writes `content` to a new temporary file beside `file` and returns its path.
std::expected<fs::path, IoError> write_temporary(const fs::path& file, std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        fs::path temp = temporary_name(file);
        auto created = files::WritableFile::create_new(temp, 0600);
        if (!created) {
            // Only a name clash is retried, with a new name; the ninth clash, like any other
            // error, is returned.
            if (created.error().code == std::errc::file_exists && attempt < 8) continue;
            return std::unexpected(about(temp, std::move(created.error())));
        }
        auto done = created->write_all(content);
        // Each step runs only if the previous one succeeded, so the content is written and synced
        // before close reports success.
        if (done) done = created->sync();
        if (done) done = created->close();
        // On failure the file is closed and removed with their results ignored, so the first error
        // is the one reported.
        if (!done) {
            (void)created->close();
            (void)files::remove_file(temp);
            return std::unexpected(about(temp, std::move(done.error())));
        }
        return temp;
    }
}

// Set once by end_lock_waits(); the waits in FileLock::acquire sleep on `wake`.
struct LockWaits {
    std::mutex mutex;
    std::condition_variable wake;
    // Never set back to false once end_lock_waits has set it.
    bool ended = false;  // guarded by mutex
};

LockWaits& lock_waits() {
    // Created on first use; C++ makes this initialisation safe across threads.
    static LockWaits waits;
    return waits;
}

}  // namespace

std::expected<void, IoError> ensure_private_dir(const fs::path& dir) {
    if (dir.has_parent_path()) {
        if (auto made = files::create_folders(dir.parent_path()); !made) {
            return std::unexpected(about(dir.parent_path(), std::move(made.error())));
        }
    }
    // EEXIST is accepted: whatever already holds the name is checked below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(dir, errno));
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder fails the S_ISDIR test.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(dir, errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(refused(dir, std::errc::not_a_directory, "not a folder"));
    if (st.st_uid != ::geteuid()) {
        return std::unexpected(refused(dir, std::errc::permission_denied, "belongs to another user"));
    }
    // Group and others lose every right; what the owner may do is left as it is.
    if ((st.st_mode & 07077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
        // With 0755, 0755 & 07077 is 0055, so the folder becomes 0700; 0700 and 0500 pass
        // unchanged, and a sticky or set-id bit is cleared too.
        return std::unexpected(os_error(dir, errno));
    }
    return {};
}

std::expected<std::optional<std::string>, IoError> read(const fs::path& file) {
    auto content = files::read_regular(file, {.max_bytes = kMaxFileSize, .follow_links = false});
    if (content) return std::optional<std::string>(std::move(*content));
    IoError& failure = content.error();
    // Only open failures are mapped. ENOTDIR means a path component is not a folder, and is
    // treated like a missing file.
    if (failure.step == IoError::Step::Open) {
        if (failure.code == std::errc::no_such_file_or_directory || failure.code == std::errc::not_a_directory) {
            return std::optional<std::string>();
        }
        if (failure.code == std::errc::too_many_symbolic_link_levels) {
            // Only the message changes here; the code and step stay.
            failure.message = "is a symbolic link";
        }
    }
    return std::unexpected(about(file, std::move(failure)));
}

std::expected<void, IoError> write_replace(const fs::path& file, std::string_view content) {
    for (int attempt = 0;; ++attempt) {
        const fs::path temp = temporary_name(file);
        auto replaced = files::replace_atomically(file, content, temp);
        if (replaced) return {};
        IoError& failure = replaced.error();
        // Failures before the Rename step concern the temporary file, so only their name clashes
        // are retried and their message names the temporary. A failed rename names the target.
        const bool at_temporary = failure.step != IoError::Step::Rename;
        if (at_temporary && failure.code == std::errc::file_exists && attempt < 8) continue;
        return std::unexpected(about(at_temporary ? temp : file, std::move(failure)));
    }
}

std::expected<std::string, IoError> create_if_absent(const fs::path& file, std::string_view content) {
    // link() refuses an existing name, which makes "create unless present" one step;
    // the content is complete before the name appears.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto temp = write_temporary(file, content);
        HALVIX_TRY(temp);
        int rc = ::link(temp->c_str(), file.c_str());
        // Saved before unlink, which may overwrite errno.
        int error = errno;
        ::unlink(temp->c_str());
        if (rc == 0) {
            // The new name in the folder is synced as well; the content was synced in
            // write_temporary.
            files::sync_folder(file.parent_path());
            return std::string(content);
        }
        if (error != EEXIST) return std::unexpected(os_error(file, error));
        auto existing = read(file);
        HALVIX_TRY(existing);
        // If read finds nothing, the file was removed between link and read, and the loop starts
        // over with a new temporary.
        if (*existing) return std::move(**existing);
        // Removed again in between: try once more.
    }
    // Reached after eight rounds in which the name existed at link time but was gone when read.
    return std::unexpected(
        refused(file, std::errc::resource_unavailable_try_again, "keeps appearing and disappearing"));
}

std::expected<FileLock, IoError> FileLock::acquire(const fs::path& file, std::chrono::milliseconds limit) {
    // O_NOFOLLOW makes a symbolic link at `file` fail here instead of being locked through.
    pipe_io::OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(os_error(file, errno));
    // Tried without blocking, again and again with short pauses, until the
    // limit or the application's end.
    LockWaits& waits = lock_waits();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The pauses run 5, 10, 20, 40, 80 ms, then stay at 100 ms, and never pass the deadline.
    auto pause = std::chrono::milliseconds(5);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // An interrupted flock is tried again at once, without pausing.
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return std::unexpected(os_error(file, error));
        const auto now = std::chrono::steady_clock::now();
        // The mutex is taken before `ended` is read, so an end_lock_waits between this check and
        // the wait still wakes the wait.
        std::unique_lock lock(waits.mutex);
        if (waits.ended) return std::unexpected(refused(file, std::errc::operation_canceled, kLockWaitEnded));
        if (now >= deadline) {
            return std::unexpected(refused(
                file, std::errc::timed_out,
                fmt::format("another process held the lock for longer than {} ms", limit.count())));
        }
        // Returns early when `ended` becomes true; the loop then tries flock once more and, if it
        // is still held, fails at the `ended` check above.
        waits.wake.wait_for(lock, std::min<std::chrono::steady_clock::duration>(pause, deadline - now),
                            [&] { return waits.ended; });
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return FileLock(std::move(fd));  // closing the descriptor releases the lock
}

void end_lock_waits() {
    LockWaits& waits = lock_waits();
    {
        const std::lock_guard lock(waits.mutex);
        // Set under the mutex, so a waiter cannot check the flag and then miss this notification.
        waits.ended = true;
    }
    waits.wake.notify_all();
}

}  // namespace halvix::platform::private_files
