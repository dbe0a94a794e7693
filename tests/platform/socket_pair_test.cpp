// The private channel to a child: a socket pair whose one end the child gets
// as descriptor 3, and SIGTERM/SIGINT handed to a waiting thread.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "platform/socket_pair.hpp"
#include "platform/termination_signals.hpp"

namespace halvix::platform {
namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        auto got = pipe_io::read_some(fd, buffer, sizeof buffer);
        if (!got || *got == 0) return text;
        text.append(buffer, *got);
    }
}

// The child talks over descriptor 3 both ways.
TEST(SocketPair, ChildGetsItsEndAsDescriptorThree) {
    auto pair = socket_pair::make();
    ASSERT_TRUE(pair.has_value()) << pair.error().message;
    process::SpawnOptions options;
    options.executable = "/bin/sh";
    options.args = {"-c", "read line <&3; echo \"got $line\" >&3"};
    options.pass_fd = pair->second.get();
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    pair->second.reset();
    ASSERT_TRUE(pipe_io::write_all_waiting(pair->first.get(), "ping\n").has_value());
    // The stream ends once the child has: this process holds no copy of its end.
    EXPECT_EQ(read_all(pair->first.get()), "got ping\n");
    EXPECT_EQ(child->wait(), 0);
}

TEST(SocketPair, ShutDownEndsAWaitingRead) {
    auto pair = socket_pair::make();
    ASSERT_TRUE(pair.has_value());
    std::thread reader([&] { EXPECT_EQ(read_all(pair->first.get()), ""); });
    socket_pair::shut_down(pair->first.get());
    reader.join();
    char byte = 0;
    EXPECT_EQ(pipe_io::read_some(pair->second.get(), &byte, 1), 0u) << "the peer sees the end too";
}

TEST(TerminationSignals, SignalsAreHandedToTheWaiter) {
    auto watch = termination_signals::Watch::install();
    ASSERT_TRUE(watch.has_value()) << watch.error();
    EXPECT_FALSE(termination_signals::Watch::install().has_value()) << "one watch at a time";
    for (int number : {SIGTERM, SIGINT}) {
        ASSERT_EQ(std::raise(number), 0);
        EXPECT_EQ((*watch)->wait(), number);
    }
    std::thread waiter([&] { EXPECT_EQ((*watch)->wait(), std::nullopt); });
    (*watch)->cancel();
    waiter.join();
    EXPECT_EQ((*watch)->wait(), std::nullopt) << "later waits end at once";
    watch->reset();
    EXPECT_TRUE(termination_signals::Watch::install().has_value()) << "a new watch after the old one";
}

}  // namespace
}  // namespace halvix::platform
