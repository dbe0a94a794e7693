// Audit markers stored by the sidecar's standard-error reader against
// SQLite's own rate of one-row transactions.
//
// The subject is the reader as the application runs it: a thread reading the
// child's standard error through a pipe, decoding each audit marker line
// (Base64url JSON) and storing it with record_proxy_audit on the one
// connection it opens for its life (the opening is timed with it). The
// baseline, on its own connection to the same file, runs what SQLite needs at
// least for the same durable result: BEGIN, one INSERT of the same row into
// audit_log, COMMIT, with all three statements prepared once. Both work on the
// store's file (WAL, synchronous=NORMAL, the same table with its index) holding
// 100,000 audit rows, in alternating rounds; the rows a round adds are counted
// (every marker must be stored) and removed after it (untimed), so the size
// stays put. Goal: at least 5,000 markers per second.
//
//   halvix_audit_reader_bench [--rounds N] [--markers-per-round N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audit_store_bench.hpp"
#include "bench_stats.hpp"
#include "common/channel.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/pipe_io.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = halvix::infrastructure::sidecar_protocol;
using halvix::bench::fail;
using halvix::bench::median;

constexpr double kGoalPerSecond = 5'000;

// What the child writes to its standard error for `count` tool calls.
std::string marker_stream(int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) {
        stream += sp::kAuditMarkerPrefix;
        stream += halvix::common::encoding::base64url_encode(halvix::bench::typical_event(i).dump());
        stream += '\n';
    }
    return stream;
}

// Seconds the reader takes to store the markers of `stream`, from its start to
// its end after the pipe closed.
double run_reader(const fs::path& database, const fs::path& log_folder, const std::string& stream) {
    auto pipe = halvix::platform::pipe_io::make_pipe();
    if (!pipe) fail("pipe", pipe.error().message);
    auto [results, results_rx] = halvix::common::channel::make_channel<halvix::domain::runtime::RuntimeApplyResult>();
    auto [ready, ready_rx] = halvix::common::channel::make_channel<halvix::domain::runtime::ReadySignal>();
    const auto started = std::chrono::steady_clock::now();
    std::jthread reader(sp::run_sidecar_stderr_reader,
                        sp::SidecarStderrReader{std::move(pipe->read_end), std::move(results), std::move(ready),
                                                log_folder, database});
    auto written = halvix::platform::pipe_io::write_all(pipe->write_end.get(), stream,
                                                        std::chrono::steady_clock::now() + std::chrono::minutes(5));
    if (!written) {
        fail("write", written.error().code == std::errc::timed_out ? "timed out" : "failed");
    }
    pipe->write_end.reset();
    reader.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 10;
    int markers = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag(argv[i]);
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--markers-per-round") markers = std::max(10, std::atoi(argv[i + 1]));
    }

    const fs::path folder = fs::temp_directory_path() / ("halvix-reader-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "desktop-v2.sqlite3";
    auto db = halvix::bench::prefilled_store(path);

    halvix::bench::RawInserter baseline(path);
    const std::string stream = marker_stream(markers);
    const std::string created_at = halvix::common::time::format_rfc3339(halvix::common::time::now_utc());

    using Clock = std::chrono::steady_clock;
    std::vector<double> baseline_rates;
    std::vector<double> reader_rates;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which of the two goes first.
        for (int turn = 0; turn < 2; ++turn) {
            const bool subject = (turn + round) % 2 == 0;
            double seconds = 0;
            if (subject) {
                seconds = run_reader(path, folder, stream);
            } else {
                const auto start = Clock::now();
                for (int i = 0; i < markers; ++i) baseline.insert(i, created_at);
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
            }
            if (const long long stored = halvix::bench::added_rows(db); stored != markers) {
                fail(subject ? "reader" : "baseline",
                     std::to_string(stored) + " rows stored of " + std::to_string(markers));
            }
            (subject ? reader_rates : baseline_rates).push_back(markers / seconds);
            halvix::bench::remove_added_rows(db);
        }
    }
    fs::remove_all(folder);

    const double base = median(baseline_rates);
    const double reader = median(reader_rates);
    std::vector<double> round_ratios;
    for (std::size_t i = 0; i < reader_rates.size(); ++i) round_ratios.push_back(reader_rates[i] / baseline_rates[i]);
    std::printf("audit markers through the standard-error reader, %d rounds of %d markers each, on a database of "
                "%d audit rows\n",
                rounds, markers, halvix::bench::kPrefilledRows);
    std::printf("%-52s %14s\n", "case", "markers/s");
    std::printf("%-52s %14.0f\n", "SQLite one-row transactions (BEGIN, INSERT, COMMIT)", base);
    std::printf("%-52s %14.0f\n", "standard-error reader (pipe, decode, store)", reader);
    std::printf("ratio of the medians (reader / SQLite): %.3f\n", reader / base);
    std::printf("median of the per-round ratios:        %.3f\n", median(round_ratios));
    std::printf("goal: >= %.0f markers/s: %s\n", kGoalPerSecond, reader >= kGoalPerSecond ? "met" : "not met");
    return 0;
}
