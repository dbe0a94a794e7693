/*
 * Serves a listening socket on one thread with a poll loop over the listener, a wake pipe and
 * every accepted connection. `Server::create` makes the listener and both pipe ends non-blocking
 * and stores them with the limits and protocol in `State`. Each `serve_once` call polls
 * everything, serves the ready connections in accept order, closes those past their deadline,
 * removes closed entries and then accepts new peers. `advance` asks the protocol what to do after
 * each read and switches a connection to reading, answering or closing. `finish` closes a
 * connection and calls its answer callback at most once.
 */
#include "platform/connection_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pipe_io.hpp"

namespace halvix::platform::connection_server {

namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the listening socket in one round at most, so that a
// stream of new peers cannot keep the open ones from being served.
constexpr int kAcceptsPerRound = 64;

// The operating system's message for an errno value.
std::string os_text(int error_number) { return std::system_category().message(error_number); }

// Keeps the other file status flags, and skips the second fcntl when O_NONBLOCK is already set.
std::expected<void, std::string> make_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::unexpected(os_text(errno));
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return std::unexpected(os_text(errno));
    }
    return {};
}

// If SO_PEERCRED cannot be read, the peer counts as another user, so with own_user_only set the
// connection is skipped.
bool is_own_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// Milliseconds from now until `when`, rounded up so that a wait does not end
// just before it; 0 once it has passed.
int millis_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    // Capped at INT_MAX because poll takes an int timeout. For example, 1.2 ms left rounds up to
    // 2.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// `received` holds every byte read so far and is passed whole to the protocol. `written` counts
// how many bytes of step.answer have been sent. `deadline` is fixed at accept.
struct Connection {
    pipe_io::OwnedFd fd;
    Clock::time_point deadline;
    std::string received;
    Step step;
    std::size_t written = 0;
};

}  // namespace

struct Server::State {
    int listening = -1;
    pipe_io::OwnedFd wake_read;
    pipe_io::OwnedFd wake_write;
    Limits limits;
    Protocol protocol;
    std::vector<Connection> connections;  // in accept order
    // Atomic so that open_connections can read it from other threads while serve_once runs. It is
    // stored only at the end of serve_once.
    std::atomic<std::size_t> open{0};

    ~State() {
        // Each connection still open is closed; an owed answer has its callback called with false.
        for (Connection& c : connections) finish(c, false);
    }

    // Closes the connection; an answer still owed is reported as not written.
    static void finish(Connection& c, bool written) {
        // The early return for an already closed descriptor makes the callback run at most once.
        // Exceptions from the callback are swallowed so they cannot escape into the serving loop.
        if (!c.fd.valid()) return;
        c.fd.reset();
        if (c.step.kind == Step::Kind::Answer && c.step.then) {
            auto then = std::move(c.step.then);
            c.step.then = nullptr;
            try {
                then(written);
            } catch (...) {
            }
        }
    }

    // Asks the protocol what comes next for the connection and starts on it.
    void advance(Connection& c, bool peer_closed) {
        Step next;
        try {
            next = protocol(c.received, peer_closed);
        } catch (...) {
            // A protocol that throws gets its connection dropped rather than stopping the server.
            next = Step::drop();
        }
        // Once the peer has closed, no further bytes can arrive, so a request to read more becomes
        // a drop.
        if (next.kind == Step::Kind::Read && peer_closed) next = Step::drop();
        c.step = std::move(next);
        switch (c.step.kind) {
            case Step::Kind::Read:
                // A zero read size is raised to 1, because recv for 0 bytes returns 0, which would
                // look like the peer closing.
                c.step.read_at_most = std::max<std::size_t>(c.step.read_at_most, 1);
                return;
            case Step::Kind::Answer:
                c.written = 0;
                // Tries writing at once instead of waiting for the next poll; a short answer may
                // finish here.
                write_some(c);
                return;
            case Step::Kind::Drop:
                c.fd.reset();
                return;
        }
    }

    // Reads while bytes are waiting and the protocol wants more, without waiting
    // for another round.
    void read_some(Connection& c) {
        // Keeps reading while the protocol asks for more. The loop stops when the connection
        // closes, switches to Answer, or recv would block.
        while (c.fd.valid() && c.step.kind == Step::Kind::Read) {
            const std::size_t before = c.received.size();
            // Grows the buffer before recv and shrinks it to what arrived. Example: 100 bytes
            // held, read_at_most 50, recv returns 20, so the size is 120.
            c.received.resize(before + c.step.read_at_most);
            ssize_t n = -1;
            do {
                n = ::recv(c.fd.get(), c.received.data() + before, c.step.read_at_most, MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            c.received.resize(before + static_cast<std::size_t>(n > 0 ? n : 0));
            if (n > 0) {
                advance(c, false);
            } else if (n == 0) {
                advance(c, true);
            } else {
                // EAGAIN leaves the connection for the next poll. Other errors close it; the step
                // is still Read, so there is no callback to call.
                if (errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
                return;
            }
        }
    }

    void write_some(Connection& c) {
        // Partial sends move `written` forward. Once the whole answer is out (at once for an empty
        // answer), the connection is finished with true.
        while (c.written < c.step.answer.size()) {
            const ssize_t n = ::send(c.fd.get(), c.step.answer.data() + c.written, c.step.answer.size() - c.written,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // the rest when there is room
                finish(c, false);
                return;
            }
            c.written += static_cast<std::size_t>(n);
        }
        finish(c, true);
    }

    // Closed entries stay in the vector until here, so during the serving pass the indices still
    // match the poll entries.
    void remove_closed() {
        std::erase_if(connections, [](const Connection& c) { return !c.fd.valid(); });
    }

    // Takes the waiting connections; an error only for a failure that is not the
    // peer's nor passing.
    std::expected<void, std::string> accept_waiting(Clock::time_point now) {
        // Returns early once accept4 reports nothing waiting.
        for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
            pipe_io::OwnedFd fd(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid()) {
                const int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) return {};
                // These failures belong to one peer or are passing, so the next waiting connection
                // is tried.
                if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
                const bool out_of_descriptors = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
                // When out of descriptors or memory, the oldest connection is closed to free one
                // and the accept is retried. With none open, the failure is returned.
                if (out_of_descriptors && !connections.empty()) {
                    finish(connections.front(), false);
                    connections.erase(connections.begin());
                    continue;
                }
                return std::unexpected(os_text(error));
            }
            // A peer of another user is skipped before any byte is read.
            if (limits.own_user_only && !is_own_user(fd.get())) continue;
            // A max_connections of 0 counts as 1. Example: with a cap of 128 and 128 open, the
            // oldest is finished with false before the new one is appended.
            if (connections.size() >= std::max<std::size_t>(limits.max_connections, 1)) {
                finish(connections.front(), false);
                connections.erase(connections.begin());
            }
            // The deadline counts from the accept.
            connections.push_back(Connection{std::move(fd), now + limits.deadline, {}, {}, 0});
            Connection& c = connections.back();
            advance(c, false);
            // A peer that wrote before it was taken is served at once.
            if (c.step.kind == Step::Kind::Read) read_some(c);
            // Removed again if the protocol dropped it or its answer was already fully written.
            if (!c.fd.valid()) connections.pop_back();
        }
        return {};
    }

    std::expected<void, std::string> serve_once(std::optional<std::chrono::milliseconds> wait) {
        Clock::time_point now = Clock::now();
        int timeout = -1;
        // A negative wait counts as zero. Without a wait the timeout stays -1, so poll blocks with
        // no limit unless a connection deadline shortens it.
        if (wait) timeout = millis_until(now + std::max(*wait, std::chrono::milliseconds::zero()), now);
        std::vector<pollfd> fds;
        fds.reserve(connections.size() + 2);
        fds.push_back({.fd = listening, .events = POLLIN, .revents = 0});
        fds.push_back({.fd = wake_read.get(), .events = POLLIN, .revents = 0});
        for (const Connection& c : connections) {
            const int left = millis_until(c.deadline, now);
            // The nearest deadline bounds the wait, so expired connections are closed even when
            // nothing happens on them. Example: wait 1000 ms and a deadline 300 ms away gives 300.
            timeout = timeout < 0 ? left : std::min(timeout, left);
            const short events = c.step.kind == Step::Kind::Answer ? POLLOUT : POLLIN;
            fds.push_back({.fd = c.fd.get(), .events = events, .revents = 0});
        }

        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) return {};
            return std::unexpected(os_text(errno));
        }
        // Drains the wake pipe so it does not wake the next poll at once. The pipe is
        // non-blocking, so the loop ends when it is empty.
        if (fds[1].revents != 0) {
            char drained[64];
            while (::read(wake_read.get(), drained, sizeof drained) > 0) {
            }
        }

        // The open connections first, in the order they came.
        const std::size_t polled = connections.size();
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& c = connections[i];
            // Any event, including hang-up or error, goes to the read or write, which then meets
            // the condition through recv or send.
            if (fds[i + 2].revents == 0 || !c.fd.valid()) continue;
            if (c.step.kind == Step::Kind::Read) {
                read_some(c);
            } else {
                write_some(c);
            }
        }
        // Refreshed because serving the ready connections can take time.
        now = Clock::now();
        for (Connection& c : connections) {
            if (c.fd.valid() && c.deadline <= now) finish(c, false);
        }
        remove_closed();

        std::expected<void, std::string> accepted;
        // Accepting after the removals lets slots freed this round count toward the cap.
        if ((fds[0].revents & POLLIN) != 0) accepted = accept_waiting(now);
        open.store(connections.size());
        return accepted;
    }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::string> Server::create(int listening, Limits limits, Protocol protocol) {
    // A negative descriptor or an empty protocol is reported with the EINVAL text.
    if (listening < 0 || !protocol) return std::unexpected(os_text(EINVAL));
    if (auto r = make_nonblocking(listening); !r) return std::unexpected(r.error());
    auto wake = pipe_io::make_pipe();
    if (!wake) return std::unexpected(wake.error().message);
    if (auto r = make_nonblocking(wake->read_end.get()); !r) return std::unexpected(r.error());
    if (auto r = make_nonblocking(wake->write_end.get()); !r) return std::unexpected(r.error());
    auto state = std::make_unique<State>();
    state->listening = listening;
    state->wake_read = std::move(wake->read_end);
    state->wake_write = std::move(wake->write_end);
    state->limits = limits;
    state->protocol = std::move(protocol);
    return Server(std::move(state));
}

std::expected<void, std::string> Server::serve_once(std::optional<std::chrono::milliseconds> wait) {
    return state_->serve_once(wait);
}

void Server::wake() const {
    const char byte = 0;
    // The write result is ignored. If the pipe is full, a wake is already pending.
    [[maybe_unused]] const auto ignored = ::write(state_->wake_write.get(), &byte, 1);
}

std::size_t Server::open_connections() const { return state_->open.load(); }

}  // namespace halvix::platform::connection_server
