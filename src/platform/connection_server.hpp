#pragma once
// Serving the connections of one listening socket so that no peer can hold up
// another. Every accepted connection waits in one poll set with its own deadline
// (counted from its accept); it is read, answered and closed as its bytes come,
// and dropped when its deadline passes before it was answered. A silent peer
// therefore costs a slot and nothing else. Past the cap on open connections the
// one accepted longest ago is dropped to make room for the new one.
//
// What a connection means is the protocol's: a function of the bytes received
// so far on that connection, saying whether to read more (at most how many bytes
// in the next read), which answer to write before closing it, or to drop it.
// The server calls everything on the thread that runs `serve_once`.
//
// Sockets accepted here are close-on-exec and non-blocking; writes never raise
// SIGPIPE. Error texts are the operating system's.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::platform::connection_server {

// What the server does next with one connection.
struct Step {
    enum class Kind { Read, Answer, Drop };

    Kind kind = Kind::Drop;
    std::size_t read_at_most = 0;  // Read: the most bytes the next read takes (at least 1)
    std::string answer;            // Answer: written whole, then the connection is closed
    // Answer: called once, with true when the whole answer was written, false when
    // it could not be (the peer went away, or the deadline passed first).
    std::function<void(bool written)> then;

    static Step read(std::size_t at_most) { return Step{Kind::Read, at_most, {}, {}}; }
    static Step reply(std::string bytes, std::function<void(bool written)> then = {}) {
        return Step{Kind::Answer, 0, std::move(bytes), std::move(then)};
    }
    static Step drop() { return Step{}; }
};

// Called once for a new connection with nothing received, then after each read
// with every byte received so far on it; `peer_closed` when the peer ended its
// side (nothing more will come). Only called while the step is Read.
using Protocol = std::function<Step(std::string_view received, bool peer_closed)>;

struct Limits {
    // From the accept to the last byte of the answer.
    std::chrono::milliseconds deadline{std::chrono::seconds(5)};
    // Open connections at most; a new one beyond drops the oldest.
    std::size_t max_connections = 128;
    // Unix sockets: peers running as another user than this process's effective
    // user (SO_PEERCRED) are closed at once, before a byte is read.
    bool own_user_only = false;
};

class Server {
public:
    // Serves the connections of `listening` (bound and listening; switched to
    // non-blocking accepts here). The descriptor is borrowed: it must stay open
    // as long as the server is used.
    static std::expected<Server, std::string> create(int listening, Limits limits, Protocol protocol);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Closes every connection still open (an answer not yet written counts as
    // not written).
    ~Server();

    // Waits at most `wait` (with none, until something happens) for a connection,
    // bytes, room to write or a wake; does whatever can be done without blocking;
    // drops the connections past their deadline; returns. Fails only when
    // accepting fails for another reason than a peer gone before it was taken or
    // an interruption (the operating system's text); the server stays usable.
    std::expected<void, std::string> serve_once(std::optional<std::chrono::milliseconds> wait);

    // Makes a `serve_once` running (or the next one) return early. Safe from any
    // thread.
    void wake() const;

    // Connections accepted and not yet closed.
    [[nodiscard]] std::size_t open_connections() const;

private:
    struct State;
    explicit Server(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace halvix::platform::connection_server
