#pragma once
// A small TCP listener on the IPv4 loopback address, for the sign-in's browser
// callback: bind to 127.0.0.1 (never another address) and accept without
// blocking (platform/connection_server.hpp serves its connections), and the
// client side's stream. Sockets are close-on-exec; writes never raise SIGPIPE.
// Error texts are the operating system's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pipe_io.hpp"

namespace halvix::platform::loopback {

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

// One accepted connection. Closed when destroyed; movable.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}

    std::expected<void, std::string> set_nonblocking(bool nonblocking);
    // Reads give up after this long without data (the time-out's text is the OS's
    // "Connection timed out").
    std::expected<void, std::string> set_read_timeout(std::chrono::milliseconds timeout);
    // One read of at most `max_bytes`; the empty text when the peer closed.
    std::expected<std::string, std::string> read_once(std::size_t max_bytes);
    // Writes everything (looping over short writes).
    std::expected<void, std::string> write_all(std::string_view bytes);
    // Connects to 127.0.0.1:port (blocking), for tests and clients.
    static std::expected<TcpStream, std::string> connect_loopback(std::uint16_t port);

    void close() noexcept;
    [[nodiscard]] bool is_open() const { return fd_.valid(); }

private:
    pipe_io::OwnedFd fd_;
};

class TcpListener {
public:
    TcpListener() = default;

    // Listens on 127.0.0.1:port; port 0 lets the system choose one.
    static std::expected<TcpListener, std::string> bind_loopback(std::uint16_t port = 0);

    // The port actually bound.
    [[nodiscard]] std::expected<std::uint16_t, std::string> local_port() const;
    // The listening descriptor, still owned by the listener (-1 once closed).
    [[nodiscard]] int native_handle() const { return fd_.get(); }
    std::expected<void, std::string> set_nonblocking(bool nonblocking);
    // The next waiting connection; with a non-blocking listener none when no
    // connection waits.
    std::expected<std::optional<TcpStream>, std::string> accept();

    void close() noexcept;
    [[nodiscard]] bool is_open() const { return fd_.valid(); }

private:
    explicit TcpListener(int fd) : fd_(fd) {}
    pipe_io::OwnedFd fd_;
};

}  // namespace halvix::platform::loopback
