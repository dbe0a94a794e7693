/*
 * Exercises the pipe helpers with real descriptors. relay copies one descriptor into another until
 * the end of the stream. write_all_waiting writes a whole buffer, even to non-blocking
 * descriptors. read_some_until_stopped reads unless a stop token fires. Writers and readers run on
 * separate threads so that a full pipe can drain, and closing a write end is what signals the end
 * of the stream. A reader that has gone away must show up as an error, not as a SIGPIPE that ends
 * the process.
 */
#include "platform/pipe_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/scoped_temp_dir.hpp"

namespace halvix::platform::pipe_io {
namespace {

// Collects until read_some reports the end of the stream (0) or any error. On a non-blocking
// descriptor with nothing ready, the text would therefore end early, which is why the tests make
// their read ends blocking.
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

// Both ends of a connected, close-on-exec Unix stream socket pair. A failed call is recorded as a
// test failure.
Ends socket_ends() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

Ends pipe_ends(bool nonblocking) {
    auto made = make_pipe();
    EXPECT_TRUE(made.has_value());
    if (nonblocking) {
        // F_SETFL replaces the status flags, leaving both ends with only O_NONBLOCK set. Callers
        // that read through read_to_end clear it again on the read end.
        for (int fd : {made->read_end.get(), made->write_end.get()}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return {std::move(made->read_end), std::move(made->write_end)};
}

// Every byte value, and more than a pipe holds, so that both sides wait.
std::string payload() {
    std::string text;
    // 3000 rounds of 256 byte values give 768,000 bytes.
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
            // The file is complete before the relay starts, so there is no feeder, and relay
            // reaches the end of the file after the last byte.
            std::ofstream(tmp / "in", std::ios::binary) << data;
            source = OwnedFd(::open((tmp / "in").c_str(), O_RDONLY | O_CLOEXEC));
        } else {
            Ends e = c.from == Kind::Socket ? socket_ends() : pipe_ends(c.from == Kind::NonBlockingPipe);
            source = std::move(e.read);
            feed = std::move(e.write);
        }
        Ends out = c.to == Kind::Socket ? socket_ends() : pipe_ends(c.to == Kind::NonBlockingPipe);
        if (c.to == Kind::NonBlockingPipe) ::fcntl(out.read.get(), F_SETFL, 0);  // the test reads blocking

        // Closing the output after relay returns is what lets read_to_end on the main thread see
        // the end of the stream. Without it the read below would block forever.
        std::jthread relayer([&] {
            relay(source.get(), out.write.get());
            out.write.reset();
        });
        std::jthread feeder([&] {
            // With a file source, feed was never set, so the feeder has nothing to do.
            if (!feed.valid()) return;
            EXPECT_TRUE(write_all_waiting(feed.get(), data).has_value());
            // Closing the feed gives relay its end of stream, and relay cannot return before that.
            feed.reset();
        });
        // Both jthreads were declared after source, feed and out. They join at the end of this
        // pass, before those descriptors are closed.
        EXPECT_EQ(read_to_end(out.read.get()), data);
    }
}

TEST(PipeRelay, EndsWhenTheReaderIsGoneWithoutKillingTheProcess) {
    Ends in = pipe_ends(false);
    Ends out = pipe_ends(false);
    // The only read end is closed first, so relay's first write meets a broken pipe.
    out.read.reset();
    std::jthread feeder([&] { (void)write_all_waiting(in.write.get(), "lost bytes\n"); in.write.reset(); });
    relay(in.read.get(), out.write.get());  // EPIPE, no SIGPIPE
    // Reaching this line is the whole check: SIGPIPE's default action would have ended the
    // process.
    SUCCEED();
}


TEST(PipeWrite, WritesEveryByteAndReportsAGoneReaderWithoutASignal) {
    struct Case {
        const char* name;
        bool nonblocking;
    };
    const std::string data = payload();
    for (const auto& c : {Case{"blocking pipe", false}, Case{"non-blocking pipe", true}}) {
        SCOPED_TRACE(c.name);
        Ends ends = pipe_ends(c.nonblocking);
        // Only the write end stays non-blocking. write_all_waiting must therefore wait by itself
        // whenever the pipe is full, while the reader blocks normally.
        if (c.nonblocking) ::fcntl(ends.read.get(), F_SETFL, 0);
        std::string received;
        std::jthread reader([&] { received = read_to_end(ends.read.get()); });
        EXPECT_TRUE(write_all_waiting(ends.write.get(), data).has_value());
        ends.write.reset();
        // Joining before the comparison makes sure the reader has finished assigning received.
        reader.join();
        EXPECT_EQ(received, data);
    }
    Ends gone = pipe_ends(false);
    gone.read.reset();
    // No SIGPIPE: the process lives on to see the error.
    EXPECT_EQ(write_all_waiting(gone.write.get(), "x").error().code, std::errc::broken_pipe);
    // -1 is never a valid descriptor, so the error code must say bad file descriptor.
    EXPECT_EQ(write_all_waiting(-1, "x").error().code, std::errc::bad_file_descriptor);
}

TEST(PipeRead, AStopRequestEndsAWaitingRead) {
    Ends ends = pipe_ends(false);
    std::stop_source stop;
    std::expected<std::optional<std::size_t>, IoError> got;
    char buffer[16];
    {
        // The reader watches the stop_source above, not the jthread's own token. The request_stop
        // below ends the wait, not the jthread's destructor.
        std::jthread reader([&] { got = read_some_until_stopped(ends.read.get(), buffer, sizeof buffer, stop.get_token()); });
        stop.request_stop();  // whether the reader waits already or not yet, it ends
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // A stop yields a successful result that holds nullopt, which is distinct both from an error
    // and from the end of the stream.
    EXPECT_EQ(*got, std::nullopt);

    // Without a stop request it reads what arrives, and the end of the stream.
    std::stop_source idle;
    ASSERT_TRUE(write_all_waiting(ends.write.get(), "abc").has_value());
    got = read_some_until_stopped(ends.read.get(), buffer, sizeof buffer, idle.get_token());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(std::string(buffer, **got), "abc");
    ends.write.reset();
    got = read_some_until_stopped(ends.read.get(), buffer, sizeof buffer, idle.get_token());
    ASSERT_TRUE(got.has_value() && got->has_value());
    // With no stop requested, the end of the stream is a count of zero, not nullopt.
    EXPECT_EQ(**got, 0U);
    // A token that can never be stopped waits like read_some.
    Ends more = pipe_ends(true);
    ASSERT_TRUE(write_all_waiting(more.write.get(), "z").has_value());
    // A default-constructed stop_token has no stop state. Since the byte is already waiting, the
    // non-blocking read returns it at once.
    got = read_some_until_stopped(more.read.get(), buffer, sizeof buffer, std::stop_token());
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, 1U);
}

}  // namespace
}  // namespace halvix::platform::pipe_io
