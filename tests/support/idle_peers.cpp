/*
 * Opens many client connections to a listener and holds them without sending, so a test can see
 * how the listener treats connections that stay silent. The two factory functions fill fds_ one
 * connected socket at a time, and the object owns those descriptors: it closes them when destroyed
 * or move-assigned over. seen, count and wait_none_idle all classify each descriptor through
 * look_at, which peeks without taking bytes, so they can be called again and again in any order.
 * send_to_each writes to every descriptor and can end their sending side.
 */
#include "support/idle_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include <utility>

namespace halvix::test_support {

namespace {

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A zero-timeout poll that reports nothing readable means the listener has neither sent nor
// closed, so the connection is Idle. When it is readable, a one-byte peek splits the cases: a
// waiting byte means Answered, and end of stream (0) or an error such as a reset means Closed.
// MSG_PEEK leaves the byte in place, so later calls see the same result.
IdlePeers::Seen look_at(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) == 0) return IdlePeers::Seen::Idle;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return IdlePeers::Seen::Answered;
    // A peek that would block, even after poll reported readable, counts as Idle rather than
    // Closed.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IdlePeers::Seen::Idle;
    return IdlePeers::Seen::Closed;
}

}  // namespace

std::expected<IdlePeers, std::string> IdlePeers::to_unix_socket(const std::filesystem::path& socket, std::size_t count,
                                                                std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& path = socket.native();
    // sun_path must also hold the terminating NUL, hence >=: with a 108-byte sun_path, the longest
    // path accepted is 107 characters.
    if (path.size() >= sizeof address.sun_path) return std::unexpected("the socket path is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    IdlePeers peers;
    // One deadline covers all `count` connections together, not each one.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (peers.fds_.size() < count) {
        // Non-blocking: a full queue answers EAGAIN instead of holding the test.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(errno_text("socket"));
        // On a non-blocking Unix stream socket, a full listen backlog fails at once with EAGAIN
        // instead of waiting.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            peers.fds_.push_back(fd);
            continue;
        }
        const int error = errno;
        ::close(fd);
        // Only EAGAIN is retried, with a fresh socket every 5 ms until the deadline, and any other
        // error ends at once. Returning the error destroys `peers`, which closes the connections
        // already made.
        if (error != EAGAIN || std::chrono::steady_clock::now() >= until) {
            // errno is put back because close may have changed it, and errno_text reads errno.
            errno = error;
            return std::unexpected(errno_text("connect"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peers;
}

// Blocking sockets and no retry: the first failed connect returns its error, and the local `peers`
// closes the connections already opened.
std::expected<IdlePeers, std::string> IdlePeers::to_loopback_port(std::uint16_t port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    IdlePeers peers;
    while (peers.fds_.size() < count) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(errno_text("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // The text is taken before close so that it reports connect's errno.
            const std::string text = errno_text("connect");
            ::close(fd);
            return std::unexpected(text);
        }
        peers.fds_.push_back(fd);
    }
    return peers;
}

// The moved-from object is left with an empty list, so its destructor closes nothing.
IdlePeers::IdlePeers(IdlePeers&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

IdlePeers& IdlePeers::operator=(IdlePeers&& other) noexcept {
    if (this != &other) {
        // Its own descriptors are closed before it takes the other's, so none leaks.
        for (const int fd : fds_) ::close(fd);
        fds_ = std::exchange(other.fds_, {});
    }
    return *this;
}

IdlePeers::~IdlePeers() {
    for (const int fd : fds_) ::close(fd);
}

std::string IdlePeers::send_to_each(std::string_view bytes, bool then_end) {
    for (const int fd : fds_) {
        // A short send counts as a failure. MSG_NOSIGNAL turns a write to a closed peer into an
        // EPIPE error instead of a SIGPIPE that would end the test process. The loop stops at the
        // first failure, so later connections get nothing.
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
            return errno_text("send");
        }
        // SHUT_WR sends end of stream to the listener while this side can still receive.
        if (then_end && ::shutdown(fd, SHUT_WR) != 0) return errno_text("shutdown");
    }
    return {};
}

std::vector<IdlePeers::Seen> IdlePeers::seen() const {
    std::vector<Seen> all;
    all.reserve(fds_.size());
    for (const int fd : fds_) all.push_back(look_at(fd));
    return all;
}

std::size_t IdlePeers::count(Seen what) const {
    const auto all = seen();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), what));
}

// Each round classifies every connection again and polls only those still Idle, for the time left.
// Any one waking ends the poll early and starts the next round. It returns true at once when there
// are no connections.
bool IdlePeers::wait_none_idle(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> idle;
        for (const int fd : fds_) {
            if (look_at(fd) == Seen::Idle) idle.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
        if (idle.empty()) return true;
        // Rounded up, so 0.4 ms left still waits 1 ms instead of giving up.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        (void)::poll(idle.data(), idle.size(), static_cast<int>(left.count()));
    }
}

}  // namespace halvix::test_support
