#pragma once
// Reading and writing descriptors: the one owning descriptor type, close-on-exec
// pipes, blocking reads and reads that a stop request ends, and writes (with a
// deadline or without) that never raise SIGPIPE.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/io_error.hpp"

namespace halvix::platform::pipe_io {

// Owns one descriptor and closes it when it goes away.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept;
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct Pipe {
    OwnedFd read_end;
    OwnedFd write_end;
};

// A pipe whose two ends are close-on-exec.
std::expected<Pipe, IoError> make_pipe();

// Blocks until some bytes arrive (at most `size`), the stream ends (0) or a read
// fails. Interrupted reads are retried.
std::expected<std::size_t, IoError> read_some(int fd, char* buffer, std::size_t size);

// Like read_some, but a stop request ends the wait: none then (bytes already
// waiting may be left unread).
std::expected<std::optional<std::size_t>, IoError> read_some_until_stopped(int fd, char* buffer,
                                                                           std::size_t size,
                                                                           const std::stop_token& stop);

// write() that never raises SIGPIPE, whatever the process's disposition: the
// signal is blocked for this thread during the call and a SIGPIPE it caused is
// consumed before the mask is restored. EPIPE is returned instead.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size);

// Writes all of `bytes` before `deadline`. Puts the descriptor in non-blocking
// mode, so a reader that stops reading cannot hold the caller beyond the deadline:
// timed_out then. Never raises SIGPIPE.
std::expected<void, IoError> write_all(int fd, std::string_view bytes,
                                       std::chrono::steady_clock::time_point deadline);

// Writes all of `bytes` to a file, pipe or socket, waiting as long as the reader
// needs: short and interrupted writes are retried and a non-blocking descriptor is
// waited on (the mode is left as it is). Never raises SIGPIPE: a reader that is
// gone gives broken_pipe. The error of the first failed write.
std::expected<void, IoError> write_all_waiting(int fd, std::string_view bytes);

// Asks the kernel to let the pipe of `fd` hold `bytes` (rounded up by it); false
// when refused (the limit for unprivileged users, or not a pipe). The pipe keeps
// working at its old size then.
bool grow_pipe(int fd, std::size_t bytes);

// Copies everything read from `from_fd` to `to_fd` as it arrives, until the end
// of `from_fd` or the first read or write error. While one side is a pipe the
// bytes move inside the kernel (splice); otherwise each read is written before
// the next one. Non-blocking descriptors are waited on. SIGPIPE is blocked for
// the calling thread meanwhile. Neither descriptor is closed.
void relay(int from_fd, int to_fd);

}  // namespace halvix::platform::pipe_io
