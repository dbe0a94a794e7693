#pragma once
// Peers that connect to a listener and then say nothing: many connections held
// open at once to a Unix socket or to a port on 127.0.0.1, and a look at what
// the listener did with each of them (nothing yet, closed it, or answered).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::test_support {

class IdlePeers {
public:
    enum class Seen {
        Idle,      // open, nothing received
        Closed,    // closed (or reset) by the listener without a byte
        Answered,  // the listener sent something
    };

    // `count` connections, each connected (taken into the listener's queue at
    // least) before this returns; an error text when one cannot be within `limit`.
    static std::expected<IdlePeers, std::string> to_unix_socket(const std::filesystem::path& socket, std::size_t count,
                                                                std::chrono::milliseconds limit = std::chrono::seconds(60));
    static std::expected<IdlePeers, std::string> to_loopback_port(std::uint16_t port, std::size_t count);

    IdlePeers(IdlePeers&& other) noexcept;
    IdlePeers& operator=(IdlePeers&& other) noexcept;
    IdlePeers(const IdlePeers&) = delete;
    IdlePeers& operator=(const IdlePeers&) = delete;
    ~IdlePeers();

    // What each connection has seen so far, in the order they connected (looks
    // without waiting and without taking any byte).
    [[nodiscard]] std::vector<Seen> seen() const;
    [[nodiscard]] std::size_t count(Seen what) const;
    [[nodiscard]] std::size_t size() const { return fds_.size(); }

    // Sends `bytes` on every connection (small: the sockets do not block), then,
    // with `then_end`, ends their sending side; the empty text, else the error.
    std::string send_to_each(std::string_view bytes, bool then_end);

    // Waits until every connection has left Idle, up to `limit`; whether they did.
    [[nodiscard]] bool wait_none_idle(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    IdlePeers() = default;
    std::vector<int> fds_;
};

}  // namespace halvix::test_support
