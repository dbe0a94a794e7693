/*
 * Checks the loopback TcpListener and TcpStream against plain POSIX sockets. connects() is an
 * outside client that opens a fresh IPv4 socket per probe and reports only whether connect()
 * succeeded. The first test asks bind_loopback() with no port for a port chosen by the system,
 * then binds that port a second time. The second test drives one accepted connection through
 * polling, a read time-out, bounded reads and the peer's close.
 */
#include "platform/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace halvix::platform::loopback {
namespace {

using namespace std::chrono_literals;

// Whether a TCP connection to `address`:`port` is accepted by anything.
bool connects(const char* address, std::uint16_t port) {
    // SOCK_CLOEXEC keeps the probe's descriptor out of any child process. A socket that cannot be
    // made counts as no connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    // Only a return of 0 counts as accepted. A refused connection gives false, and the descriptor
    // is closed either way.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return ok;
}

TEST(LoopbackListener, BindsOnlyTheIpv4LoopbackAddressAtAnAssignedPort) {
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener.has_value()) << listener.error();
    auto port = listener->local_port();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 0);
    EXPECT_TRUE(connects("127.0.0.1", *port));
    // Another loopback address of this host reaches nothing: the socket is bound to 127.0.0.1 alone.
    EXPECT_FALSE(connects("127.0.0.2", *port));

    // The same port cannot be bound twice.
    auto second = TcpListener::bind_loopback(*port);
    ASSERT_FALSE(second.has_value());
    // This is the C library's text for EADDRINUSE, so the check depends on that wording.
    EXPECT_EQ(second.error(), "Address already in use");
}

TEST(LoopbackListener, NonBlockingAcceptReadAndWrite) {
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener.has_value());
    ASSERT_TRUE(listener->set_nonblocking(true).has_value());
    // Nothing is pending, so the outer expected succeeds and holds an empty optional. Errors go in
    // the outer layer and a connection in the inner one.
    auto none = listener->accept();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    auto client = TcpStream::connect_loopback(*listener->local_port());
    ASSERT_TRUE(client.has_value()) << client.error();
    std::optional<TcpStream> server;
    // The client's connection may not be queued yet, so this polls up to 200 times at 5 ms, about
    // one second in all.
    for (int i = 0; i < 200 && !server; ++i) {
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted.has_value());
        if (*accepted) {
            server = std::move(**accepted);
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    ASSERT_TRUE(server.has_value());
    // The 100 ms read time-out only makes a read wait when the socket blocks. A non-blocking read
    // would return at once.
    ASSERT_TRUE(server->set_nonblocking(false).has_value());
    ASSERT_TRUE(server->set_read_timeout(100ms).has_value());

    // Nothing sent: the read gives up with the system's time-out text.
    const auto before = std::chrono::steady_clock::now();
    auto silent = server->read_once(16);
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "Connection timed out");
    // 90 rather than 100 ms leaves slack for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 90ms);

    ASSERT_TRUE(client->write_all("hello world").has_value());
    auto read = server->read_once(5);  // one read, at most the limit
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, "hello");
    ASSERT_TRUE(server->write_all("reply").has_value());
    auto reply = client->read_once(64);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "reply");

    client->close();
    auto rest = server->read_once(64);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, " world");
    auto closed = server->read_once(64);
    ASSERT_TRUE(closed.has_value());
    // An empty string rather than an error marks the end of the stream once the client has closed.
    EXPECT_EQ(*closed, "");  // the peer closed

    listener->close();
    EXPECT_FALSE(listener->is_open());
}

}  // namespace
}  // namespace halvix::platform::loopback
