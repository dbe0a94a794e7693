// The sidecar standard-error reader fed through a real pipe into a real database.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/pipe_io.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sidecar_protocol {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using domain::runtime::ReadySignal;

// Reads the whole file as raw bytes. If the file is missing, the stream fails and nothing is
// copied, so the result is an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds the body of one audit marker line: the prefix, then the event's JSON text in URL-safe
// Base64. Padded Base64 would be refused, as the sorting test shows.
std::string audit_marker(const Json& event) {
    return std::string(kAuditMarkerPrefix) + common::encoding::base64url_encode(event.dump());
}

// Connection key of the built-in server that every new database is seeded with.
constexpr const char* kSeededTool = "context7__resolve-library-id";

// Each test feeds bytes through a real pipe to a fresh reader. It then inspects the collected
// results, the ready and alive counts, the log file and the audit rows, all kept in one temporary
// directory per test.
class StderrReaderTest : public ::testing::Test {
protected:
    std::filesystem::path database_file() const { return dir_ / "desktop-v2.sqlite3"; }
    std::filesystem::path log_file() const { return dir_ / "mcp-stdio-launcher.log"; }

    // Runs a reader over `bytes` written through a pipe in `chunk`-byte pieces.
    void feed(const std::string& bytes, std::size_t max_line_bytes = kMaxStderrLineBytes,
              std::size_t chunk = 7000) {
        // A fresh pipe and fresh channels are made on every call. A test may therefore call feed
        // several times; the log file and the database stay shared between calls.
        auto pipe = platform::pipe_io::make_pipe();
        ASSERT_TRUE(pipe);
        auto [result_sender, results] = common::channel::make_channel<RuntimeApplyResult>();
        auto [ready_sender, ready] = common::channel::make_channel<ReadySignal>();
        auto [alive_sender, alive] = common::channel::make_channel<domain::runtime::AliveSignal>();
        SidecarStderrReader reader{std::move(pipe->read_end), std::move(result_sender), std::move(ready_sender),
                                   dir_.path(), database_file(), max_line_bytes};
        reader.alive = std::move(alive_sender);
        std::jthread thread(run_sidecar_stderr_reader, std::move(reader));
        // Writing happens on this thread while the reader thread drains the pipe. Streams larger
        // than the pipe buffer therefore still get through, and the 10 s deadline bounds a write
        // that stalls.
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const auto piece = std::string_view(bytes).substr(at, chunk);
            ASSERT_TRUE(platform::pipe_io::write_all(pipe->write_end.get(), piece,
                                                     std::chrono::steady_clock::now() + 10s));
        }
        // Closing the write end gives the reader end of file, which is what makes it return.
        // Without this, join would wait forever.
        pipe->write_end.reset();
        thread.join();
        // After the reader has returned, its sender is gone. Draining with zero wait must
        // therefore end in Disconnected; ending in any other error fails the test.
        for (;;) {
            auto r = results.receive_for(0s);
            if (auto* result = std::get_if<RuntimeApplyResult>(&r)) {
                results_.push_back(*result);
                continue;
            }
            EXPECT_EQ(std::get<common::channel::RecvError>(r), common::channel::RecvError::Disconnected);
            break;
        }
        while (std::holds_alternative<ReadySignal>(ready.receive_for(0s))) ++ready_count_;
        while (std::holds_alternative<domain::runtime::AliveSignal>(alive.receive_for(0s))) ++alive_count_;
        EXPECT_TRUE(alive.disconnected());
    }

    // Opens the database file again after the reader has finished and lists tool names in
    // insertion order. Stored names lack the connection-key prefix, for example
    // "resolve-library-id" for the seeded tool.
    std::vector<std::string> stored_tools() {
        auto db = sqlite::DesktopDatabase::open_path(database_file());
        EXPECT_TRUE(db);
        std::vector<std::string> tools;
        db->with_connection([&](sqlite::Connection& c) {
            auto st = c.prepare_bound("SELECT tool_name FROM audit_log ORDER BY id");
            EXPECT_TRUE(st);
            while (*st->step()) tools.push_back(st->column_text(0));
        });
        return tools;
    }

    test_support::ScopedTempDir dir_;
    std::vector<RuntimeApplyResult> results_;
    int ready_count_ = 0;
    int alive_count_ = 0;
};

// One pass handles every line in order. Runtime markers, the started marker, stored audit events
// and dropped audit events leave nothing in the log. Plain lines, the overlong warning and one
// warning per refused marker are logged.
TEST_F(StderrReaderTest, SortsEveryKindOfLineAndKeepsGoingPastBadOnes) {
    const std::string overlong(5000, 'o');
    std::string stream;
    stream += "@@HALVIX_STARTED@@\n";  // the child runs: told, never logged
    stream += "[INFO] sidecar starting\n";
    stream += "@@HALVIX_RUNTIME@@applied:1\n";
    stream += "@@HALVIX_RUNTIME@@applied:7 \n";  // malformed: dropped, not logged
    stream += "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420\r\n";
    stream += audit_marker({{"toolName", kSeededTool}, {"isSuccess", true}, {"durationMs", 12}}) + "\n";
    stream += "bad \xff\xfe bytes\n";                   // not UTF-8: logged with replacements
    stream += audit_marker({{"toolName", "context7__after-bad-bytes"}}) + "\n";
    stream += overlong + "\n";                          // too long: dropped with one warning
    stream += audit_marker({{"toolName", "context7__after-long-line"}}) + "\n";
    stream += "@@HALVIX_AUDIT@@eyJ0b29sTmFtZSI6MX0=\n";  // padded: refused
    stream += "@@HALVIX_AUDIT@@\n";                      // empty: not a JSON value
    stream += audit_marker({{"toolName", 42}}) + "\n";   // refused by the intake
    stream += audit_marker({{"toolName", "unknown__tool"}}) + "\n";  // dropped by the intake, no line
    stream += "@@HALVIX_AUDIT@\n";                       // 15 bytes: an ordinary line
    stream += "\n";
    stream += "@@HALVIX_RUNTIME@@failed:2\n";
    stream += "last line without terminator";

    // With a limit of 4096, the 5000-byte line is overlong. The default chunk of 7000 bytes splits
    // lines across reads.
    feed(stream, 4096);

    // Markers after the ill-formed bytes and after the overlong line are still stored, so a bad
    // line never stops the reader. The unknown tool and the refused markers add no row.
    EXPECT_EQ(stored_tools(), (std::vector<std::string>{"resolve-library-id", "after-bad-bytes", "after-long-line"}));
    // The "applied:7 " marker with its trailing space is not counted as a result, so only ids 1
    // and 2 arrive, in stream order.
    EXPECT_EQ(results_, (std::vector<RuntimeApplyResult>{RuntimeApplyResult::applied(1), RuntimeApplyResult::failed(2)}));
    EXPECT_EQ(ready_count_, 1);
    EXPECT_EQ(alive_count_, 1) << "told once, at the first line";
    const std::string log = read_file(log_file());
    const std::string warn = std::string(kHttpAuditWarningPrefix);
    // The expected warnings are built from the decoder's own error texts. Each refused marker
    // yields the warning prefix followed by its reason, one line each.
    const auto padded_error = common::encoding::base64url_decode("eyJ0b29sTmFtZSI6MX0=").error();
    const auto empty_error = sqlite::decode_audit_event("").error();
    // The CRLF on the listening line is logged as LF, each ill-formed byte becomes U+FFFD, and the
    // unterminated last line is logged with a newline added.
    EXPECT_EQ(log, "[INFO] sidecar starting\n"
                   "[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:33420\n"
                   "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n" +
                       overlong_line_warning(4096) + "\n" + warn + padded_error + "\n" + warn + empty_error +
                       "\n" + warn + "監査イベントのtoolNameが不正です\n"
                       "@@HALVIX_AUDIT@\n"
                       "\n"
                       "last line without terminator\n");
}

// Any first line tells that the child runs, the started marker or another,
// even one too long to keep; a child that writes nothing tells nothing.
TEST_F(StderrReaderTest, TheFirstLineOfAnyKindTellsThatTheChildRuns) {
    // Each case pairs a stream with the alive count it must produce.
    const struct {
        std::string stream;
        int alive;
    } cases[] = {
        {"@@HALVIX_STARTED@@\n", 1},
        {"@@HALVIX_RUNTIME@@applied:1\n@@HALVIX_STARTED@@\n", 1},
        {std::string(100, 'x') + "\n", 1},
        {"partial line without terminator", 1},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        alive_count_ = 0;
        // The limit of 64 makes the 100-byte line overlong. This shows that even a line that is
        // dropped still counts as the first line.
        feed(c.stream, 64);
        EXPECT_EQ(alive_count_, c.alive);
    }
    // The log file is shared by all five calls of feed, so this one check covers every case.
    EXPECT_EQ(read_file(log_file()).find("@@HALVIX_STARTED@@"), std::string::npos);
}

TEST_F(StderrReaderTest, LineLengthLimitCountsTheLineWithoutItsTerminator) {
    // With a limit of 64, a 64-byte line passes with either LF or CRLF, so the CR is not counted.
    // A 65-byte line fails with either terminator.
    const struct {
        std::string line;
        bool kept;
    } cases[] = {
        {std::string(64, 'a') + "\n", true},
        {std::string(64, 'b') + "\r\n", true},
        {std::string(65, 'c') + "\n", false},
        {std::string(65, 'd') + "\r\n", false},
        {std::string(300, 'e') + "\n", false},
    };
    std::string stream;
    std::string expected;
    for (const auto& c : cases) {
        stream += c.line;
        // Kept lines reappear with a plain LF. Each dropped line is replaced by exactly one
        // warning line, however long it was.
        expected += c.kept ? std::string(64, c.line[0]) + "\n" : overlong_line_warning(64) + "\n";
    }
    // Chunks of 10 bytes make every line span several reads, so the limit must apply to the whole
    // line rather than to one read.
    feed(stream, 64, 10);
    EXPECT_EQ(read_file(log_file()), expected);
}

// Three hundred markers of the seeded tool are all stored. Because none of them is logged, the log
// file is never created.
TEST_F(StderrReaderTest, ManyMarkersAreStoredOnOneConnection) {
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        stream += audit_marker({{"toolName", std::string(kSeededTool)}, {"durationMs", i}}) + "\n";
    }
    feed(stream);
    EXPECT_EQ(stored_tools().size(), 300U);
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(StderrReaderTest, ADatabaseThatCannotBeOpenedIsReportedPerMarker) {
    // A directory at the database path makes opening fail. Each marker then gets its own warning,
    // so the reader keeps trying after the first failure.
    std::filesystem::create_directories(database_file());  // a folder where the file should be
    std::string stream = audit_marker({{"toolName", kSeededTool}}) + "\n" + audit_marker({{"toolName", kSeededTool}}) + "\n";
    feed(stream);
    const std::string log = read_file(log_file());
    const std::string warn = std::string(kHttpAuditWarningPrefix);
    std::size_t lines = 0;
    // Counts the warning prefix in the log; searching again from at + 1 moves past each match.
    for (std::size_t at = log.find(warn); at != std::string::npos; at = log.find(warn, at + 1)) ++lines;
    EXPECT_EQ(lines, 2U) << log;
}

}  // namespace
}  // namespace halvix::infrastructure::sidecar_protocol
