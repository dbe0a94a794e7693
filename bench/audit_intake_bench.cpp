// Audit intake against SQLite's own rate of one-row transactions.
//
// The subject stores typical MCP tool-call events with record_proxy_audit on
// one open handle (checks and cleaning, connection lookup and owner read, read
// again whenever the database changed since the last event, and the insert: one
// BEGIN IMMEDIATE ... COMMIT per event). The baseline, on its own connection to the same file, runs what SQLite
// needs at least for the same durable result: BEGIN, one INSERT of the same row
// into audit_log, COMMIT, with all three statements prepared once. Both work on
// the store's file (WAL, synchronous=NORMAL, the same table with its index)
// holding 100,000 audit rows, in alternating rounds; the rows a round adds are
// removed after it (untimed), so the size stays put. Each round starts after the
// other side wrote, so the subject's first event of a round reads afresh.
//
//   halvix_audit_intake_bench [--rounds N] [--events-per-round N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "audit_store_bench.hpp"
#include "bench_stats.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace {

namespace fs = std::filesystem;
using halvix::bench::fail;
using halvix::bench::kPrefilledRows;
using halvix::bench::median;
using halvix::bench::RawInserter;
using halvix::common::json::Json;
using halvix::infrastructure::sqlite::DesktopDatabase;
using halvix::infrastructure::sqlite::record_proxy_audit;

}  // namespace

int main(int argc, char** argv) {
    int rounds = 40;
    int events = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag(argv[i]);
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--events-per-round") events = std::max(10, std::atoi(argv[i + 1]));
    }

    const fs::path folder = fs::temp_directory_path() / ("halvix-audit-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path path = folder / "desktop-v2.sqlite3";

    DesktopDatabase db = halvix::bench::prefilled_store(path);

    RawInserter baseline(path);
    std::vector<Json> sample;
    for (int i = 0; i < events; ++i) sample.push_back(halvix::bench::typical_event(i));
    const std::string created_at = halvix::common::time::format_rfc3339(halvix::common::time::now_utc());

    using Clock = std::chrono::steady_clock;
    std::vector<double> baseline_rates;
    std::vector<double> intake_rates;
    const auto trim = [&] { halvix::bench::remove_added_rows(db); };
    for (int round = 0; round < rounds; ++round) {
        // Alternate which of the two goes first.
        for (int turn = 0; turn < 2; ++turn) {
            const bool subject = (turn + round) % 2 == 0;
            const auto start = Clock::now();
            if (subject) {
                for (int i = 0; i < events; ++i) {
                    auto stored = record_proxy_audit(db, sample[static_cast<std::size_t>(i)]);
                    if (!stored || !*stored) fail("intake", stored ? "event dropped" : stored.error());
                }
            } else {
                for (int i = 0; i < events; ++i) baseline.insert(i, created_at);
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            (subject ? intake_rates : baseline_rates).push_back(events / seconds);
            trim();
        }
    }
    fs::remove_all(folder);

    const double base = median(baseline_rates);
    const double intake = median(intake_rates);
    // Each round's two runs sit next to each other in time: their quotient is
    // spared most of the drift of a shared machine.
    std::vector<double> round_ratios;
    for (std::size_t i = 0; i < intake_rates.size(); ++i) round_ratios.push_back(intake_rates[i] / baseline_rates[i]);
    std::printf("audit intake, %d rounds of %d events each, on a database of %d audit rows\n", rounds, events,
                kPrefilledRows);
    std::printf("%-52s %14s\n", "case", "events/s");
    std::printf("%-52s %14.0f\n", "SQLite one-row transactions (BEGIN, INSERT, COMMIT)", base);
    std::printf("%-52s %14.0f\n", "record_proxy_audit", intake);
    std::printf("ratio of the medians (intake / SQLite): %.3f\n", intake / base);
    std::printf("median of the per-round ratios:        %.3f   goal: >= 0.80\n", median(round_ratios));
    return 0;
}
