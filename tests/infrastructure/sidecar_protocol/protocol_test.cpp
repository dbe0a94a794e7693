// The runtime control protocol: frame bytes, apply-result markers, the wait for
// an answer, and frames written to a real child (a fake sidecar script).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/json.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sidecar_protocol {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using domain::runtime::ReadySignal;

// Collects what a writer is given, or fails from the n-th write on.
class RecordingWriter final : public ByteWriter {
public:
    // fail_from counts successful writes: 0 fails the first write, 1 the second, and -1 never
    // fails. A failed write records nothing and does not advance writes_.
    explicit RecordingWriter(int fail_from = -1) : fail_from_(fail_from) {}
    std::expected<void, std::string> write(std::string_view bytes) override {
        if (fail_from_ >= 0 && writes_ >= fail_from_) return std::unexpected(std::string("broken"));
        ++writes_;
        bytes_ += bytes;
        return {};
    }
    std::string bytes_;
    int writes_ = 0;

private:
    int fail_from_;
};

// Reads a whole file as raw bytes; a missing file gives an empty string because the stream then
// copies nothing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(RuntimeControlFrame, IsOneCompactLineWithKeysInByteOrder) {
    // The input has unordered keys, header names differing only in case, and non-ASCII text. The
    // frame puts generation before runtime and sorts object keys by bytes at every level, so "B"
    // precedes "b" and "é" follows "tools". It keeps 1.0 as written, escapes the control
    // character, and has no spaces.
    auto runtime = common::json::parse(
        R"({"tools":[],"configs":[{"url":"https://x.example/mcp","name":"docs","headers":{"b":"2","B":"1"}}],)"
        R"("dynamicSearch":false,"policies":{},"toolEmbeddings":{"docs__a":[0.5,1.0]},"é":"ü\u0001"})");
    ASSERT_TRUE(runtime);
    RecordingWriter writer;
    ASSERT_TRUE(write_runtime_control_frame(writer, *runtime, 3));
    EXPECT_EQ(writer.writes_, 2);  // the frame, then its line feed
    EXPECT_EQ(writer.bytes_,
              R"({"generation":3,"runtime":{"configs":[{"headers":{"B":"1","b":"2"},"name":"docs",)"
              R"("url":"https://x.example/mcp"}],"dynamicSearch":false,"policies":{},)"
              R"("toolEmbeddings":{"docs__a":[0.5,1.0]},"tools":[],"é":"ü\u0001"}})"
              "\n");
}

TEST(RuntimeControlFrame, CarriesTheLargestGeneration) {
    // The generation is an unsigned 64-bit value and the largest one is written as exact digits.
    // encode_runtime_control_frame gives the frame without the line feed.
    auto frame = encode_runtime_control_frame(Json::object(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, R"({"generation":18446744073709551615,"runtime":{}})");
}

TEST(RuntimeControlFrame, TextThatIsNotUtf8IsRefusedWithoutThrowingOrWriting) {
    // The invalid byte sits inside a header value. The error must be the fixed kFrameNotUtf8 text
    // with no part of the value in it, and nothing may reach the writer, so encoding finishes
    // before any write.
    Json runtime = {{"configs", Json::array({Json{{"headers", {{"Authorization", "Bearer se\xff" "cret"}}}}})}};
    RecordingWriter writer;
    const auto written = write_runtime_control_frame(writer, runtime, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kFrameNotUtf8);
    EXPECT_EQ(written.error().find("secret"), std::string::npos);
    EXPECT_TRUE(writer.bytes_.empty());
}

TEST(RuntimeControlFrame, AFailedWriteGivesTheChannelText) {
    // fail_from 0 fails the frame write itself and 1 fails only the trailing line feed; both give
    // kFrameWriteFailed.
    for (int fail_from : {0, 1}) {
        RecordingWriter writer(fail_from);
        const auto written = write_runtime_control_frame(writer, Json::object(), 1);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), kFrameWriteFailed);
    }
}

TEST(RuntimeMarker, ParsesTheTextAfterThePrefix) {
    // Only the exact lowercase word "applied" counts as applied; any other word, even an empty
    // one, gives failed with the number. The number must be a whole uint64 with at most one
    // leading "+" and nothing around it. The case just above 2^53 must come back exact, which a
    // double could not hold.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<RuntimeApplyResult> expected;
    } cases[] = {
        {"applied:7", RuntimeApplyResult::applied(7)},
        {"applied:+7", RuntimeApplyResult::applied(7)},
        {"applied:18446744073709551615", RuntimeApplyResult::applied(max)},
        {"applied:9007199254740993", RuntimeApplyResult::applied(9007199254740993ULL)},
        {"Applied:7", RuntimeApplyResult::failed(7)},
        {"failed:7", RuntimeApplyResult::failed(7)},
        {":7", RuntimeApplyResult::failed(7)},
        {"applied", std::nullopt},
        {"applied:", std::nullopt},
        {"applied:+", std::nullopt},
        {"applied:++7", std::nullopt},
        {"applied:-1", std::nullopt},
        {"applied:7 ", std::nullopt},
        {"applied: 7", std::nullopt},
        {"applied:18446744073709551616", std::nullopt},
        {"ok:1:2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_runtime_marker(c.text), c.expected) << c.text;
    }
}

// Lines are classified by prefix alone. Each marker needs its full prefix and may be followed by
// anything or nothing. The readiness prefix includes its trailing space, and a prefix one byte
// short is a plain line.
TEST(RuntimeMarker, ClassifiesLinesByPrefix) {
    const struct {
        std::string line;
        LineKind kind;
    } cases[] = {
        {"@@HALVIX_RUNTIME@@applied:1", LineKind::RuntimeResult},
        {"@@HALVIX_RUNTIME@@", LineKind::RuntimeResult},
        {"@@HALVIX_RUNTIME@", LineKind::Plain},
        {"@@HALVIX_AUDIT@@eyJ9", LineKind::Audit},
        {"@@HALVIX_AUDIT@@", LineKind::Audit},
        {"@@HALVIX_AUDIT@", LineKind::Plain},  // 15 bytes: an ordinary line
        {"@@HALVIX_STARTED@@", LineKind::Started},
        {"@@HALVIX_STARTED@", LineKind::Plain},
        {"[INFO] Desktop v2 MCP HTTP proxy listening on ", LineKind::Readiness},
        {"[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420", LineKind::Readiness},
        {"[INFO] Desktop v2 MCP HTTP proxy listening on", LineKind::Plain},
        {"", LineKind::Plain},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.kind) << c.line;
}

// Each case fills a channel, may drop the sender, and waits for generation 4. Answers for lower
// generations are skipped, and the first answer for 4 decides. Running out of time or senders
// gives kRuntimeUnconfirmed.
TEST(WaitForRuntimeResult, Cases) {
    using R = RuntimeApplyResult;
    const struct {
        const char* name;
        std::vector<R> sent;
        bool drop_senders;
        std::expected<void, std::string> expected;
    } cases[] = {
        {"applied", {R::applied(4)}, false, {}},
        {"older answers are skipped", {R::applied(3), R::failed(3), R::applied(4)}, false, {}},
        {"failed after an older applied", {R::applied(3), R::failed(4)}, false,
         std::unexpected(std::string(kRuntimeRejected))},
        {"nothing arrives", {}, false, std::unexpected(std::string(kRuntimeUnconfirmed))},
        {"only older answers", {R::applied(3)}, false, std::unexpected(std::string(kRuntimeUnconfirmed))},
        {"reader gone", {}, true, std::unexpected(std::string(kRuntimeUnconfirmed))},
        {"answer left before the reader went", {R::applied(4)}, true, {}},
    };
    for (const auto& c : cases) {
        auto [sender, receiver] = common::channel::make_channel<R>();
        for (const auto& r : c.sent) ASSERT_TRUE(sender.send(r));
        // Moving the sender into a temporary destroys it at the end of the block, which closes the
        // channel.
        if (c.drop_senders) { auto gone = std::move(sender); }
        const auto started = std::chrono::steady_clock::now();
        // With the sender gone the wait is given 10 s but must return within 2 s, so a closed
        // channel ends the wait early; queued answers are still read first.
        const auto waited = wait_for_runtime_result(receiver, 4, c.drop_senders ? 10s : 150ms);
        EXPECT_EQ(waited, c.expected) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    }
}

TEST(WaitForRuntimeResult, AnswersArrivingWhileWaitingAreSeen) {
    // The answer for generation 1 arrives first and is passed over; the wait keeps receiving until
    // the answer for 2 arrives about 100 ms in.
    auto [sender, receiver] = common::channel::make_channel<RuntimeApplyResult>();
    std::jthread child([s = std::move(sender)]() mutable {
        std::this_thread::sleep_for(50ms);
        s.send(RuntimeApplyResult::applied(1));
        std::this_thread::sleep_for(50ms);
        s.send(RuntimeApplyResult::applied(2));
    });
    EXPECT_TRUE(wait_for_runtime_result(receiver, 2, 5s));
}

// A fake sidecar with piped standard input and error.
// Members go in reverse: the child is killed before the reader is joined.
struct FakeChild {
    std::jthread reader;
    common::channel::Receiver<RuntimeApplyResult> results;
    common::channel::Receiver<ReadySignal> ready;
    platform::process::Child child;
};

// Spawns the fake script under bash with its mode in FAKE_CHILD_MODE and, if given, a file to copy
// its frames into. The stderr pipe goes to a SidecarStderrReader thread that feeds the result and
// ready channels and writes its log under dir. A spawn failure throws, which fails the calling
// test.
FakeChild start_fake_child(const std::string& mode, const test_support::ScopedTempDir& dir,
                           std::optional<std::filesystem::path> frames_file = std::nullopt) {
    platform::process::SpawnOptions options;
    options.executable = "/bin/bash";
    options.args = {std::string(HALVIX_TESTS_DIR) + "/infrastructure/sidecar_protocol/fake_child.sh"};
    options.env_set["FAKE_CHILD_MODE"] = mode;
    if (frames_file) options.env_set["FAKE_CHILD_FRAMES"] = frames_file->string();
    options.pipe_stdin = true;
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    auto spawned = platform::process::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error());
    auto [result_sender, results] = common::channel::make_channel<RuntimeApplyResult>();
    auto [ready_sender, ready] = common::channel::make_channel<ReadySignal>();
    SidecarStderrReader reader{platform::pipe_io::OwnedFd(spawned->release_stderr()), std::move(result_sender),
                               std::move(ready_sender), dir.path(), dir / "desktop-v2.sqlite3"};
    std::jthread thread(run_sidecar_stderr_reader, std::move(reader));
    return FakeChild{std::move(thread), std::move(results), std::move(ready), std::move(*spawned)};
}

TEST(RuntimeControlChild, FramesAreAnsweredAndTheChildReadsTheExactBytes) {
    test_support::ScopedTempDir dir;
    // Each frame must be answered with its own generation before the next is written. Closing
    // stdin then lets the child exit, and joining the reader before reading the files makes the
    // log complete.
    auto fake = start_fake_child("apply", dir, dir / "frames.txt");
    PipeWriter writer(fake.child.stdin_fd());
    const Json runtime = {{"configs", Json::array()}, {"dynamicSearch", true}};
    for (std::uint64_t g : {1, 2}) {
        ASSERT_TRUE(write_runtime_control_frame(writer, runtime, g));
        EXPECT_TRUE(wait_for_runtime_result(fake.results, g, 5s)) << g;
    }
    // The readiness line must also have produced a ReadySignal on its channel.
    auto ready = fake.ready.receive_for(60s);
    EXPECT_TRUE(std::holds_alternative<ReadySignal>(ready));
    fake.child.close_stdin();
    ASSERT_TRUE(fake.child.wait());
    fake.reader.join();
    EXPECT_EQ(read_file(dir / "frames.txt"),
              "{\"generation\":1,\"runtime\":{\"configs\":[],\"dynamicSearch\":true}}\n"
              "{\"generation\":2,\"runtime\":{\"configs\":[],\"dynamicSearch\":true}}\n");
    // The readiness line and the child's other diagnostics are logged; markers are not.
    EXPECT_EQ(read_file(dir / "mcp-stdio-launcher.log"),
              "[INFO] fake child starting\n"
              "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420\n");
}

// Each mode answers generation 5 differently. A rejection gives kRuntimeRejected, an older answer
// before the right one still succeeds, and silence runs out the 300 ms wait.
TEST(RuntimeControlChild, VerdictsOfTheChild) {
    const struct {
        const char* mode;
        std::expected<void, std::string> expected;
    } cases[] = {
        {"reject", std::unexpected(std::string(kRuntimeRejected))},
        {"stale-first", {}},
        {"silent", std::unexpected(std::string(kRuntimeUnconfirmed))},
    };
    for (const auto& c : cases) {
        test_support::ScopedTempDir dir;
        auto fake = start_fake_child(c.mode, dir);
        PipeWriter writer(fake.child.stdin_fd());
        ASSERT_TRUE(write_runtime_control_frame(writer, Json::object(), 5)) << c.mode;
        EXPECT_EQ(wait_for_runtime_result(fake.results, 5, 300ms), c.expected) << c.mode;
    }
}

// Once the child is killed and the reader joined, the result channel is closed. Even a 10 s wait
// then returns kRuntimeUnconfirmed at once, and the ready channel reports a closed channel rather
// than a timeout.
TEST(RuntimeControlChild, AKilledChildEndsTheReaderAndTheWaitAtOnce) {
    test_support::ScopedTempDir dir;
    auto fake = start_fake_child("silent", dir);
    fake.child.kill();
    ASSERT_TRUE(fake.child.wait());
    fake.reader.join();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_runtime_result(fake.results, 1, 10s), std::unexpected(std::string(kRuntimeUnconfirmed)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(std::holds_alternative<common::channel::RecvError>(fake.ready.receive_for(0s)));
}

TEST(RuntimeControlChild, AChildThatStopsReadingCannotHoldTheWriter) {
    test_support::ScopedTempDir dir;
    auto fake = start_fake_child("stop-reading", dir);  // holds its input open for 30 s
    // The writer gets a 200 ms deadline. A 1 MiB write into a child that never reads must fail
    // well inside 10 s, and a framed write over 256 KiB must then fail with kFrameWriteFailed too.
    PipeWriter writer(fake.child.stdin_fd(), 200ms);
    // Larger than the pipe's buffer: the write can only end by its deadline.
    const std::string bytes(1024 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(writer.write(bytes));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const Json runtime = {{"padding", std::string(256 * 1024, 'x')}};
    EXPECT_EQ(write_runtime_control_frame(writer, runtime, 1), std::unexpected(std::string(kFrameWriteFailed)));
}

// The child has exited, so its stdin has no reader. SIGPIPE is set to its default action around
// the write and restored after it, so the test only survives if PipeWriter keeps the signal from
// being raised and reports kFrameWriteFailed.
TEST(RuntimeControlChild, WritingToAChildThatEndedFailsWithoutSigpipe) {
    test_support::ScopedTempDir dir;
    auto fake = start_fake_child("exit", dir);
    ASSERT_TRUE(fake.child.wait());
    // With the default disposition a SIGPIPE would end this test process.
    struct sigaction previous {};
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGPIPE, &defaults, &previous);
    PipeWriter writer(fake.child.stdin_fd());
    const auto written = write_runtime_control_frame(writer, Json::object(), 1);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(written, std::unexpected(std::string(kFrameWriteFailed)));
}

}  // namespace
}  // namespace halvix::infrastructure::sidecar_protocol
