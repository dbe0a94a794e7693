// Audit markers stored per second by the MCP child's standard-error reader into a
// database that already holds 100,000 audit rows. The reader keeps one connection
// for its life; the baseline beside it opens the database the full way for every
// marker line. Goal: at least 5,000 markers per second.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/pipe_io.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = halvix::infrastructure::sidecar_protocol;
namespace sqlite = halvix::infrastructure::sqlite;
using halvix::common::json::Json;

constexpr int kExistingRows = 100'000;
constexpr int kReaderMarkers = 5'000;
constexpr int kBaselineMarkers = 30;
constexpr double kGoalPerSecond = 5'000;

fs::path make_database() {
    std::string pattern = (fs::temp_directory_path() / "halvix-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path file = fs::path(pattern) / "desktop-v2.sqlite3";
    auto db = sqlite::DesktopDatabase::open_path(file);
    if (!db) throw std::runtime_error(db.error());
    db->with_connection([](sqlite::Connection& c) {
        auto filled = c.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
            "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,output_bytes,"
            "is_success,sync_status,connection_name,created_at,http_status) "
            "SELECT (SELECT id FROM mcp_server LIMIT 1),'tool-'||i,'tools/call','STREAMABLE_HTTP',i%900,i%4096,"
            "i%8192,1,'PENDING','Context7','2026-01-01T00:00:00Z',200 FROM n",
            static_cast<std::int64_t>(kExistingRows));
        if (!filled) throw std::runtime_error(filled.error());
    });
    return file;
}

std::string marker_line(int i) {
    const Json event = {{"toolName", "context7__resolve-library-id"},
                        {"durationMs", i % 1000},
                        {"inputBytes", 120},
                        {"outputBytes", 2048},
                        {"isSuccess", true},
                        {"httpStatus", 200},
                        {"clientName", "bench-client"},
                        {"clientVersion", "1.0"},
                        {"piiDetections", nullptr},
                        {"responsePiiDetections", nullptr},
                        {"piiPolicy", "off"},
                        {"responsePiiPolicy", "off"}};
    return std::string(sp::kAuditMarkerPrefix) + halvix::common::encoding::base64url_encode(event.dump()) + "\n";
}

// Seconds the reader takes to store `count` markers written through a pipe.
double run_reader(const fs::path& database, const fs::path& log_folder, int count) {
    std::string stream;
    for (int i = 0; i < count; ++i) stream += marker_line(i);
    auto pipe = halvix::platform::pipe_io::make_pipe();
    if (!pipe) throw std::runtime_error(pipe.error());
    auto [results, results_rx] = halvix::common::channel::make_channel<halvix::domain::runtime::RuntimeApplyResult>();
    auto [ready, ready_rx] = halvix::common::channel::make_channel<halvix::domain::runtime::ReadySignal>();
    const auto started = std::chrono::steady_clock::now();
    std::jthread reader(sp::run_sidecar_stderr_reader,
                        sp::SidecarStderrReader{std::move(pipe->read_end), std::move(results), std::move(ready),
                                                log_folder, database});
    (void)halvix::platform::pipe_io::write_all(pipe->write_end.get(), stream,
                                               std::chrono::steady_clock::now() + std::chrono::minutes(5));
    pipe->write_end.reset();
    reader.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Seconds the baseline takes: one full opening of the database per marker line.
double run_open_per_line(const fs::path& database, int count) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string line = marker_line(i);
        auto event = sqlite::decode_audit_event(
            std::string_view(line).substr(sp::kAuditMarkerPrefix.size(), line.size() - sp::kAuditMarkerPrefix.size() - 1));
        auto db = sqlite::DesktopDatabase::open_path(database);
        if (!event || !db) throw std::runtime_error("baseline failed");
        (void)sqlite::record_proxy_audit(*db, *event);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void BM_AuditReaderVsOpenPerLine(benchmark::State& state) {
    const fs::path database = make_database();
    const fs::path folder = database.parent_path();
    double reader_seconds = 0;
    double baseline_seconds = 0;
    for (auto _ : state) {
        const double reader = run_reader(database, folder, kReaderMarkers);
        const double baseline = run_open_per_line(database, kBaselineMarkers);
        reader_seconds += reader;
        baseline_seconds += baseline;
        state.SetIterationTime(reader + baseline);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double reader_rate = kReaderMarkers * iterations / reader_seconds;
    const double baseline_rate = kBaselineMarkers * iterations / baseline_seconds;
    state.counters["reader_markers_per_s"] = reader_rate;
    state.counters["open_per_line_markers_per_s"] = baseline_rate;
    state.counters["speedup"] = reader_rate / baseline_rate;
    state.counters["goal_5000_per_s_met"] = reader_rate >= kGoalPerSecond ? 1 : 0;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_AuditReaderVsOpenPerLine)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
