#include "platform/pipe_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::pipe_io {
namespace {

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        auto got = read_some(fd, buffer, sizeof buffer);
        if (!got || *got == 0) return text;
        text.append(buffer, *got);
    }
}

struct Ends {
    OwnedFd read;
    OwnedFd write;
};

Ends socket_ends() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

Ends pipe_ends(bool nonblocking) {
    auto made = make_pipe();
    EXPECT_TRUE(made.has_value());
    if (nonblocking) {
        for (int fd : {made->read_end.get(), made->write_end.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return {std::move(made->read_end), std::move(made->write_end)};
}

// Every byte value, and more than a pipe holds, so that both sides wait.
std::string payload() {
    std::string text;
    for (int round = 0; round < 3000; ++round) {
        for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
    }
    return text;
}

TEST(PipeRelay, CopiesEveryByteWhateverTheDescriptors) {
    enum class Kind { Pipe, NonBlockingPipe, Socket, File };
    struct Case {
        const char* name;
        Kind from;
        Kind to;
    };
    const Case cases[] = {
        {"pipe to pipe (in the kernel)", Kind::Pipe, Kind::Pipe},
        {"non-blocking pipes", Kind::NonBlockingPipe, Kind::NonBlockingPipe},
        {"file to pipe", Kind::File, Kind::Pipe},
        {"socket to socket (copied)", Kind::Socket, Kind::Socket},
    };
    const std::string data = payload();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::ScopedTempDir tmp;
        OwnedFd source;  // relay reads this
        OwnedFd feed;    // the test writes this (none for a file)
        if (c.from == Kind::File) {
            std::ofstream(tmp / "in", std::ios::binary) << data;
            source = OwnedFd(::open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC));
        } else {
            Ends e = c.from == Kind::Socket ? socket_ends() : pipe_ends(c.from == Kind::NonBlockingPipe);
            source = std::move(e.read);
            feed = std::move(e.write);
        }
        Ends out = c.to == Kind::Socket ? socket_ends() : pipe_ends(c.to == Kind::NonBlockingPipe);
        if (c.to == Kind::NonBlockingPipe) ::fcntl(out.read.get(), F_SETFL, 0);  // the test reads blocking

        std::jthread relayer([&] {
            relay(source.get(), out.write.get());
            out.write.reset();
        });
        std::jthread feeder([&] {
            if (!feed.valid()) return;
            EXPECT_TRUE(write_all_waiting(feed.get(), data).has_value());
            feed.reset();
        });
        EXPECT_EQ(read_to_end(out.read.get()), data);
    }
}

TEST(PipeRelay, EndsWhenTheReaderIsGoneWithoutKillingTheProcess) {
    Ends in = pipe_ends(false);
    Ends out = pipe_ends(false);
    out.read.reset();
    std::jthread feeder([&] { (void)write_all_waiting(in.write.get(), "lost bytes\n"); in.write.reset(); });
    relay(in.read.get(), out.write.get());  // EPIPE, no SIGPIPE
    SUCCEED();
}

}  // namespace
}  // namespace halvix::platform::pipe_io
