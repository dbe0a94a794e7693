// Connections served side by side: a silent peer holds up no other, goes at its
// own deadline, the oldest goes past the cap, and an answer the peer does not
// take counts as not written.
#include "platform/connection_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/loopback.hpp"
#include "support/idle_peers.hpp"

namespace {

using namespace std::chrono_literals;
namespace cs = halvix::platform::connection_server;
namespace loopback = halvix::platform::loopback;
using halvix::test_support::IdlePeers;
using Seen = IdlePeers::Seen;

// Answers "ping\n" with "pong\n" (or with `answer` when set); drops anything else.
// Records how each answer went.
class PingServer {
public:
    explicit PingServer(cs::Limits limits, std::string answer = "pong\n") : answer_(std::move(answer)) {
        auto bound = loopback::TcpListener::bind_loopback(0);
        EXPECT_TRUE(bound.has_value());
        listener_ = std::move(*bound);
        port_ = listener_.local_port().value_or(0);
        auto server = cs::Server::create(listener_.native_handle(), limits,
                                         [this](std::string_view received, bool peer_closed) { return step(received, peer_closed); });
        EXPECT_TRUE(server.has_value()) << server.error();
        server_.emplace(std::move(*server));
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto served = server_->serve_once(std::nullopt);
                EXPECT_TRUE(served.has_value()) << served.error();
            }
        });
    }
    ~PingServer() {
        thread_.request_stop();
        server_->wake();
        thread_.join();
    }

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::size_t open_connections() const { return server_->open_connections(); }

    // Waits until `count` answers went out whole (true) or failed (false).
    std::vector<bool> wait_outcomes(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }

    bool wait_open_connections(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (open_connections() != count) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // One client's exchange: sends `request`, reads until the server closes.
    std::string ask(std::string_view request) const {
        auto client = loopback::TcpStream::connect_loopback(port_);
        if (!client || !client->write_all(request)) return "no connection";
        std::string got;
        for (;;) {
            auto some = client->read_once(65536);
            if (!some || some->empty()) return got;
            got += *some;
        }
    }

private:
    cs::Step step(std::string_view received, bool peer_closed) {
        if (peer_closed) return cs::Step::drop();
        if (received.size() < 5) return cs::Step::read(5 - received.size());
        if (received != "ping\n") return cs::Step::drop();
        return cs::Step::reply(answer_, [this](bool written) {
            const std::lock_guard lock(mutex_);
            outcomes_.push_back(written);
            changed_.notify_all();
        });
    }

    std::string answer_;
    loopback::TcpListener listener_;
    std::uint16_t port_ = 0;
    std::optional<cs::Server> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> outcomes_;
    std::jthread thread_;
};

TEST(ConnectionServer, SilentPeersHoldUpNoOneAndGoAtTheirDeadline) {
    // Deadlines far beyond the test: the silent peers stay until the end.
    PingServer server({.deadline = 1h, .max_connections = 128});
    auto silent = IdlePeers::to_loopback_port(server.port(), 64);
    ASSERT_TRUE(silent.has_value()) << silent.error();
    ASSERT_TRUE(server.wait_open_connections(64));
    // Answered (or dropped) while every silent one waits.
    EXPECT_EQ(server.ask("ping\n"), "pong\n");
    EXPECT_EQ(server.ask("nonsense"), "");
    EXPECT_EQ(silent->count(Seen::Idle), 64u);
    EXPECT_TRUE(server.wait_open_connections(64));

    // With a short deadline a silent peer is closed without an answer.
    PingServer hasty({.deadline = 100ms, .max_connections = 128});
    auto late = IdlePeers::to_loopback_port(hasty.port(), 3);
    ASSERT_TRUE(late.has_value()) << late.error();
    ASSERT_TRUE(late->wait_none_idle());
    EXPECT_EQ(late->count(Seen::Closed), 3u);
}

TEST(ConnectionServer, PastTheCapTheOldestGoes) {
    PingServer server({.deadline = 1h, .max_connections = 3});
    std::vector<IdlePeers> peers;
    for (std::size_t i = 0; i < 3; ++i) {
        auto one = IdlePeers::to_loopback_port(server.port(), 1);
        ASSERT_TRUE(one.has_value()) << one.error();
        peers.push_back(std::move(*one));
        ASSERT_TRUE(server.wait_open_connections(i + 1));
    }
    // A fourth (answered at once) takes the first one's place.
    EXPECT_EQ(server.ask("ping\n"), "pong\n");
    ASSERT_TRUE(peers[0].wait_none_idle());
    EXPECT_EQ(peers[0].count(Seen::Closed), 1u);
    EXPECT_EQ(peers[1].count(Seen::Idle), 1u);
    EXPECT_EQ(peers[2].count(Seen::Idle), 1u);
}

TEST(ConnectionServer, AnAnswerThePeerDoesNotTakeIsNotWritten) {
    // Far more than the socket buffers hold: the peer that never reads keeps
    // the answer from going out whole before the deadline.
    PingServer server({.deadline = 300ms, .max_connections = 8}, std::string(64 * 1024 * 1024, 'x'));
    auto client = loopback::TcpStream::connect_loopback(server.port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->write_all("ping\n").has_value());
    EXPECT_EQ(server.wait_outcomes(1), std::vector<bool>{false});
    client->close();
}

}  // namespace
