/*
 * Thin wrappers over POSIX sockets bound to 127.0.0.1. Each failing call returns the operating
 * system's text for errno, and each descriptor is held by an OwnedFd, so it closes on every early
 * return. Both classes share the non-blocking helper and the address builder. A listener is made
 * by bind_loopback (socket, bind, listen, in that order), its port is read back with local_port,
 * and accept hands each new descriptor to a TcpStream.
 */
#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace halvix::platform::loopback {

namespace {

// Wraps the errno text in std::unexpected, so each failure path in this file is a single return.
std::unexpected<std::string> os_error(int error_number) { return std::unexpected(os_error_text(error_number)); }

std::expected<void, std::string> set_fd_nonblocking(int fd, bool nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return os_error(errno);
    // The wanted flags are computed from the current ones so that every other status flag
    // survives; F_SETFL runs only when the O_NONBLOCK bit actually changes.
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return os_error(errno);
    return {};
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

// ---- TcpStream ----

void TcpStream::close() noexcept { fd_.reset(); }

std::expected<void, std::string> TcpStream::set_nonblocking(bool nonblocking) {
    return set_fd_nonblocking(fd_.get(), nonblocking);
}

std::expected<void, std::string> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) {
    // SO_RCVTIMEO reads a zero time-out as no time-out at all, so zero or negative waits are
    // refused with EINVAL's text instead.
    if (timeout <= std::chrono::milliseconds::zero()) return os_error(EINVAL);
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec
    // 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error(errno);
    return {};
}

std::expected<std::string, std::string> TcpStream::read_once(std::size_t max_bytes) {
    // Allocated at full size for recv to fill, then shrunk to the count received; n == 0 (peer
    // closed) leaves the empty text.
    std::string buffer(max_bytes, '\0');
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        // A signal interrupted the receive before any data; it is simply retried.
        if (errno == EINTR) continue;
        // A receive time-out shows as "would block".
        if (errno == EAGAIN || errno == EWOULDBLOCK) return os_error(ETIMEDOUT);
        return os_error(errno);
    }
}

std::expected<void, std::string> TcpStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE's text instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        // A short send drops only the bytes sent and loops for the rest; empty input returns
        // success at once.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<TcpStream, std::string> TcpStream::connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    // The stream owns the descriptor before connect, so a failed connect closes it as the stream
    // goes out of scope.
    TcpStream stream(fd);
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
    return stream;
}

// ---- TcpListener ----

void TcpListener::close() noexcept { fd_.reset(); }

std::expected<TcpListener, std::string> TcpListener::bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return os_error(errno);
    // Owned before bind and listen for the same reason: either failure closes the socket.
    TcpListener listener(fd);
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return os_error(errno);
    // SOMAXCONN asks for the system's largest backlog of waiting connections.
    if (::listen(fd, SOMAXCONN) != 0) return os_error(errno);
    return listener;
}

std::expected<std::uint16_t, std::string> TcpListener::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // After binding port 0 this reads back the port the system chose.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error(errno);
    return ntohs(address.sin_port);
}

std::expected<void, std::string> TcpListener::set_nonblocking(bool nonblocking) {
    return set_fd_nonblocking(fd_.get(), nonblocking);
}

std::expected<std::optional<TcpStream>, std::string> TcpListener::accept() {
    for (;;) {
        // The peer address is not asked for; SOCK_CLOEXEC is set in the same call, and without
        // SOCK_NONBLOCK the new stream starts blocking.
        const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<TcpStream>(TcpStream(fd));
        if (errno == EINTR) continue;
        // A connection that went away before it was taken counts as none waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<TcpStream>();
        // Any other error, such as EBADF on a closed listener, is reported with its own text.
        return os_error(errno);
    }
}

}  // namespace halvix::platform::loopback
