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
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "bench_stats.hpp"

namespace {

namespace fs = std::filesystem;
using halvix::common::json::Json;
using halvix::infrastructure::sqlite::Connection;
using halvix::infrastructure::sqlite::DesktopDatabase;
using halvix::infrastructure::sqlite::record_proxy_audit;

constexpr int kPrefilledRows = 100000;

[[noreturn]] void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

void check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, sqlite3_errmsg(db));
}

Json typical_event(int i) {
    return Json{{"toolName", "context7__resolve-library-id"},
                {"durationMs", 120 + i % 50},
                {"inputBytes", 512},
                {"outputBytes", 8192},
                {"isSuccess", true},
                {"httpStatus", 200},
                {"clientName", "claude-code"},
                {"clientVersion", "2.0.14"},
                {"piiDetections", Json{{"email", 0}, {"phone", 0}}},
                {"piiPolicy", "MASK"},
                {"responsePiiPolicy", "OFF"}};
}

// The baseline: the same row, inserted with statements prepared once.
class RawInserter {
public:
    explicit RawInserter(const fs::path& path) {
        check(db_, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
              "open");
        sqlite3_busy_timeout(db_, 5000);
        check(db_, sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), "pragma");
        check(db_, sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr), "prepare BEGIN");
        check(db_, sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr), "prepare COMMIT");
        check(db_,
              sqlite3_prepare_v2(
                  db_,
                  "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,"
                  "output_bytes,is_success,error_summary,pii_detections,pii_policy,response_pii_detections,"
                  "response_pii_policy,sync_status,connection_name,client_name,client_version,created_at,"
                  "catalog_id,http_status,owner_issuer,owner_subject,owner_organization) VALUES(?1,?2,"
                  "'tools/call',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,'PENDING',?13,?14,?15,?16,?17,?18,?19,?20,?21)",
                  -1, &insert_, nullptr),
              "prepare INSERT");
    }
    ~RawInserter() {
        sqlite3_finalize(begin_);
        sqlite3_finalize(commit_);
        sqlite3_finalize(insert_);
        sqlite3_close_v2(db_);
    }
    RawInserter(const RawInserter&) = delete;
    RawInserter& operator=(const RawInserter&) = delete;

    void insert(int i, const std::string& created_at) {
        step(begin_);
        const auto text = [&](int index, std::string_view value) {
            sqlite3_bind_text(insert_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        };
        sqlite3_bind_int64(insert_, 1, 1);
        text(2, "resolve-library-id");
        text(3, "STREAMABLE_HTTP");
        sqlite3_bind_int64(insert_, 4, 120 + i % 50);
        sqlite3_bind_int64(insert_, 5, 512);
        sqlite3_bind_int64(insert_, 6, 8192);
        sqlite3_bind_int64(insert_, 7, 1);
        sqlite3_bind_null(insert_, 8);
        text(9, R"({"email":0,"phone":0})");
        text(10, "MASK");
        sqlite3_bind_null(insert_, 11);
        text(12, "OFF");
        text(13, "Context7");
        text(14, "claude-code");
        text(15, "2.0.14");
        text(16, created_at);
        sqlite3_bind_null(insert_, 17);
        sqlite3_bind_int64(insert_, 18, 200);
        text(19, "https://id.example");
        text(20, "user-1");
        text(21, "acme");
        step(insert_);
        step(commit_);
    }

private:
    void step(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        if (rc != SQLITE_DONE) fail("baseline step", sqlite3_errmsg(db_));
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

void execute(DesktopDatabase& db, const std::string& sql) {
    auto done = db.with_connection([&](Connection& c) { return c.execute_batch(sql); });
    if (!done) fail(sql, done.error());
}

using halvix::bench::median;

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

    auto opened = DesktopDatabase::open_path(path);
    if (!opened) fail("open", opened.error());
    DesktopDatabase db = std::move(*opened);
    // A signed-in owner, so the owner read finds all four settings.
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"activeProfile", "organization"},
             {"oidcIssuer", "https://id.example"},
             {"authSubject", "user-1"},
             {"organizationProfile", R"({"managerUrl":"https://m.example","organizationSlug":"acme"})"}}) {
        if (auto set = db.set_setting(key, value); !set) fail("setting", set.error());
    }
    // 100,000 rows like the ones the intake stores.
    execute(db, "BEGIN");
    {
        auto locked = db.lock();
        const auto now = halvix::common::time::format_rfc3339(halvix::common::time::now_utc());
        auto insert = locked->prepare(
                "INSERT INTO audit_log(server_id,tool_name,method,transport_type,duration_ms,input_bytes,"
                "output_bytes,is_success,pii_detections,pii_policy,sync_status,connection_name,client_name,"
                "client_version,created_at,http_status,owner_issuer,owner_subject,owner_organization) VALUES(1,"
                "'resolve-library-id','tools/call','STREAMABLE_HTTP',?1,512,8192,1,'{\"email\":0}','MASK',"
                "'SYNCED','Context7','claude-code','2.0.14',?2,200,'https://id.example','user-1','acme')");
        if (!insert) fail("prefill", insert.error());
        for (int i = 0; i < kPrefilledRows; ++i) {
            auto bound = insert->bind_all(static_cast<std::int64_t>(i % 500), now);
            if (!bound) fail("prefill", bound.error());
            if (auto row = insert->execute(); !row) fail("prefill", row.error());
        }
    }
    execute(db, "COMMIT");
    execute(db, "PRAGMA wal_checkpoint(TRUNCATE)");

    RawInserter baseline(path);
    std::vector<Json> sample;
    for (int i = 0; i < events; ++i) sample.push_back(typical_event(i));
    const std::string created_at = halvix::common::time::format_rfc3339(halvix::common::time::now_utc());

    using Clock = std::chrono::steady_clock;
    std::vector<double> baseline_rates;
    std::vector<double> intake_rates;
    const auto trim = [&] {
        execute(db, "DELETE FROM audit_log WHERE id > " + std::to_string(kPrefilledRows));
        execute(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    };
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
