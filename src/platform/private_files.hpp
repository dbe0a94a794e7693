#pragma once
// Small files only their owner may read, kept in a folder only its owner may enter.
//
// Files are never followed through symbolic links; writes go to a new temporary
// file in the same folder (created exclusively, mode 0600, flushed to disk) that then
// replaces or becomes the target, so a reader never sees half a file.
//
// An error's message names the file: "<path>: <what went wrong>".
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io_error.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::platform::private_files {

namespace fs = std::filesystem;

// Creates `dir` (and missing parents) and makes sure it is a real folder of this
// user with mode 0700, narrowing a wider mode.
std::expected<void, IoError> ensure_private_dir(const fs::path& dir);

// The content of `file`; none when it does not exist (nor its folder). A symbolic
// link or anything but a regular file is an error.
std::expected<std::optional<std::string>, IoError> read(const fs::path& file);

// Writes `content` to `file` with mode 0600, replacing what was there.
std::expected<void, IoError> write_replace(const fs::path& file, std::string_view content);

// Writes `content` to `file` only when no file of that name exists, as one atomic step
// against every other writer (threads and processes). Returns what `file` holds
// afterwards: `content` when it was created here, else the content already there.
std::expected<std::string, IoError> create_if_absent(const fs::path& file, std::string_view content);

// How long FileLock::acquire waits by default for another holder: as long as
// one keyring call may take, the longest step a holder takes under the lock.
inline constexpr std::chrono::milliseconds kFileLockWait{30'000};

// What a lock wait ended by end_lock_waits() fails with (after the file's name).
inline constexpr std::string_view kLockWaitEnded = "the wait for the lock was ended: the application is ending";

// An exclusive advisory lock (flock) on `file`, created with mode 0600 if needed;
// released when the object goes.
class FileLock {
public:
    // Waits at most `limit` for another holder to let go; then fails with
    // std::errc::timed_out and a message saying that another process holds it.
    // Once end_lock_waits() was called it waits no more: a lock another holder
    // has fails at once with std::errc::operation_canceled and kLockWaitEnded.
    static std::expected<FileLock, IoError> acquire(const fs::path& file,
                                                    std::chrono::milliseconds limit = kFileLockWait);

private:
    explicit FileLock(pipe_io::OwnedFd fd) : fd_(std::move(fd)) {}
    pipe_io::OwnedFd fd_;
};

// The application is ending: every FileLock::acquire waiting for another holder
// fails at once, and so does every later one that finds the lock held (a free
// lock is still taken). Process-wide and for good.
void end_lock_waits();

}  // namespace halvix::platform::private_files
