/*
 * Descriptor plumbing for pipes and sockets: an owning descriptor wrapper, pipe creation, reads
 * that wait out EAGAIN or a stop request, writes that cannot kill the process with SIGPIPE, and a
 * relay from one descriptor to another. Every write goes through write_without_sigpipe, whose
 * guard blocks SIGPIPE on the calling thread for that one call and consumes any SIGPIPE it raised,
 * so a vanished reader shows as EPIPE. relay tries splice first and falls back to read_some with
 * write_all_waiting only when splice refuses before any byte has moved. Errors come back as
 * IoError built from errno.
 */
#include "platform/pipe_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

namespace halvix::platform::pipe_io {
namespace {

// Must be called straight after the failing call, before anything else can change errno.
IoError last_error() { return IoError::from_errno(errno); }

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // fcntl failures are ignored here; the flag stays set after the caller returns.
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// The moved-from wrapper holds -1, so its destructor closes nothing.
OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // Self-move is a no-op; otherwise reset would close the descriptor about to be kept.
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The caller takes over the descriptor; this wrapper will not close it.
int OwnedFd::release() { return std::exchange(fd_, -1); }

void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);  // never retried on EINTR: on Linux the descriptor is gone either way
    fd_ = -1;
}

std::expected<Pipe, IoError> make_pipe() {
    int fds[2];
    // O_CLOEXEC is set atomically; fds[0] is the read end, fds[1] the write end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

std::expected<std::size_t, IoError> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        // Zero is end of file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // On a non-blocking descriptor this waits with no time-out until data or hang-up, then
        // retries; the poll result is ignored because the next read reports any error.
        if (errno == EAGAIN) {
            pollfd entry{fd, POLLIN, 0};
            (void)::poll(&entry, 1, -1);
            continue;
        }
        return std::unexpected(last_error());
    }
}

namespace {

// Blocks SIGPIPE for the calling thread while it lives, so that writes to a pipe
// whose reader is gone fail with EPIPE; a SIGPIPE raised meanwhile is consumed
// before the mask is restored. errno is left as the guarded calls set it.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        // Only SIGPIPE is added to this thread's mask; the previous mask is saved to be restored
        // exactly.
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        // A SIGPIPE already pending did not come from the guarded call, so the destructor leaves
        // it to be delivered under the restored mask.
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlocked() {
        const int saved = errno;
        if (!already_pending_) {
            const timespec zero{0, 0};
            // With a zero time-out sigtimedwait consumes at most one pending SIGPIPE without
            // waiting; EAGAIN (none pending) ends the loop, only EINTR retries.
            while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        // Restored so the caller reads the errno of the guarded write, not of sigtimedwait.
        errno = saved;
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t set_{};
    sigset_t previous_{};
    bool already_pending_ = false;
};

}  // namespace

ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
    const SigpipeBlocked no_sigpipe;
    // The guard spans just this one write.
    return ::write(fd, data, size);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       std::chrono::steady_clock::time_point deadline) {
    if (fd < 0) return std::unexpected(IoError::of(std::errc::bad_file_descriptor));
    // The descriptor is left non-blocking, so the deadline can bound every wait.
    set_nonblocking(fd);
    while (!bytes.empty()) {
        const ssize_t n = write_without_sigpipe(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A zero-byte write and EAGAIN both fall through to waiting for room.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return std::unexpected(last_error());
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::unexpected(IoError::of(std::errc::timed_out));
        // Rounded up so that, e.g., 1.2 ms left polls for 2 ms instead of spinning with 0; clamped
        // to fit poll's int.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // An EINTR from poll falls through, and the loop rechecks the deadline.
        if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
        // An error or invalid descriptor without writability is reported as a broken pipe; with
        // POLLOUT set, the next write gives the exact error.
        if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0 && (entry.revents & POLLOUT) == 0) {
            return std::unexpected(IoError::of(std::errc::broken_pipe));
        }
    }
    return {};
}

// Unlike write_all, the flags are not touched and there is no deadline: a blocking descriptor
// blocks in write, a non-blocking one waits in poll.
std::expected<void, IoError> write_all_waiting(int fd, std::string_view bytes) {
    if (fd < 0) return std::unexpected(IoError::of(std::errc::bad_file_descriptor));
    while (!bytes.empty()) {
        const ssize_t n = write_without_sigpipe(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A zero-byte write is an I/O error, so the loop cannot spin on it.
        if (n == 0) return std::unexpected(IoError::of(std::errc::io_error));
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(last_error());
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno != EINTR) return std::unexpected(last_error());
        if (ready > 0 && (entry.revents & (POLLERR | POLLNVAL)) != 0 && (entry.revents & POLLOUT) == 0) {
            return std::unexpected(IoError::of(std::errc::broken_pipe));
        }
    }
    return {};
}

std::expected<std::optional<std::size_t>, IoError> read_some_until_stopped(int fd, char* buffer,
                                                                           std::size_t size,
                                                                           const std::stop_token& stop) {
    // The stop request writes to an event counter that the wait watches beside the descriptor.
    OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without the event counter no stop could interrupt the wait, so its failure is an error.
    if (!wake.valid()) return std::unexpected(last_error());
    // A stop already requested runs the callback at once; declared after wake, the callback is
    // unregistered before wake closes.
    const std::stop_callback on_stop(stop, [&wake] {
        const std::uint64_t one = 1;
        // The write result is ignored: any non-zero count makes the counter readable and wakes
        // poll.
        [[maybe_unused]] const auto ignored = ::write(wake.get(), &one, sizeof one);
    });
    for (;;) {
        // Covers a stop requested before the first poll or between reads; an empty optional means
        // stopped.
        if (stop.stop_requested()) return std::optional<std::size_t>();
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        // A stop wins over data that became readable at the same moment.
        if (entries[1].revents != 0) return std::optional<std::size_t>();
        if (entries[0].revents == 0) continue;
        // Also reached on hang-up or error, where the read gives 0 (end of file) or the error
        // itself.
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        // EAGAIN after a readable poll is retried by polling again.
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(last_error());
    }
}

namespace {

// Waits until `fd` is ready for `events`; false on an error of the descriptor.
bool wait_ready(int fd, short events) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Only a failed poll or an invalid descriptor counts as false.
        if (ready < 0 || (entry.revents & POLLNVAL) != 0) return false;
        return true;  // readable, writable, or hung up: the next call tells which
    }
}

enum class SpliceEnd { Done, Unsupported };

// Moves the bytes inside the kernel while one side is a pipe. Unsupported when
// neither descriptor allows it (the first call says so, before any byte moved).
SpliceEnd splice_all(int from_fd, int to_fd) {
    // Up to 1 MiB moves per splice call.
    constexpr std::size_t kChunk = 1 << 20;
    bool moved = false;
    for (;;) {
        const ssize_t n = ::splice(from_fd, nullptr, to_fd, nullptr, kChunk, SPLICE_F_MOVE);
        if (n > 0) {
            moved = true;
            continue;
        }
        // Zero means the input ended.
        if (n == 0) return SpliceEnd::Done;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // A non-blocking end: wait for input, then for room.
            if (!wait_ready(from_fd, POLLIN) || !wait_ready(to_fd, POLLOUT)) return SpliceEnd::Done;
            continue;
        }
        // Unsupported only while nothing has moved, so the copying fallback never resends bytes
        // already spliced.
        if (!moved && (errno == EINVAL || errno == ENOSYS)) return SpliceEnd::Unsupported;
        return SpliceEnd::Done;  // EPIPE (the reader is gone) or another error
    }
}

}  // namespace

bool grow_pipe(int fd, std::size_t bytes) {
    // The size is clamped to int for fcntl; false when the pipe cannot be resized, for instance
    // when fd is not a pipe.
    return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX))) >= 0;
}

void relay(int from_fd, int to_fd) {
    // The guard spans the whole relay, both the splice path and the copy fallback.
    const SigpipeBlocked no_sigpipe;
    // Done covers end of input and errors alike; relay reports neither.
    if (splice_all(from_fd, to_fd) == SpliceEnd::Done) return;
    // The copy fallback moves at most 64 KiB per read.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto got = read_some(from_fd, buffer.data(), buffer.size());
        // A read error or end of input ends the relay.
        if (!got || *got == 0) return;
        // A failed write, for instance to a reader that is gone, ends the relay.
        if (!write_all_waiting(to_fd, std::string_view(buffer.data(), *got))) return;
    }
}

}  // namespace halvix::platform::pipe_io
