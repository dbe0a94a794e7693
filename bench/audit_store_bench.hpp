#pragma once
// What the audit benchmarks share: the store's file filled with 100,000 audit
// rows and a signed-in owner, the typical MCP tool-call event, and the baseline
// a user compares with: SQLite's own rate of one-row transactions (BEGIN, one
// INSERT of the same row into audit_log, COMMIT, with all three statements
// prepared once) on its own connection to the same file, with the store's
// settings (WAL, synchronous=NORMAL, the same table with its index).
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::bench {

inline constexpr int kPrefilledRows = 100000;

[[noreturn]] inline void fail(std::string_view what, std::string_view why) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
                 why.data());
    std::exit(1);
}

// A typical tool call of the Context7 connection, which the new store has.
inline common::json::Json typical_event(int i) {
    using common::json::Json;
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

inline void execute(infrastructure::sqlite::DesktopDatabase& db, const std::string& sql) {
    auto done = db.with_connection([&](infrastructure::sqlite::Connection& c) { return c.execute_batch(sql); });
    if (!done) fail(sql, done.error());
}

// The store's file at `path` (created), with a signed-in owner, so the owner
// read finds all four settings, and 100,000 rows like the ones the intake stores.
inline infrastructure::sqlite::DesktopDatabase prefilled_store(const std::filesystem::path& path) {
    using infrastructure::sqlite::DesktopDatabase;
    auto opened = DesktopDatabase::open_path(path);
    if (!opened) fail("open", opened.error());
    DesktopDatabase db = std::move(*opened);
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"activeProfile", "organization"},
             {"oidcIssuer", "https://id.example"},
             {"authSubject", "user-1"},
             {"organizationProfile", R"({"managerUrl":"https://m.example","organizationSlug":"acme"})"}}) {
        if (auto set = db.set_setting(key, value); !set) fail("setting", set.error());
    }
    execute(db, "BEGIN");
    {
        auto locked = db.lock();
        const auto now = common::time::format_rfc3339(common::time::now_utc());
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
    return db;
}

// The rows added after the prefill; removing them (and checkpointing) keeps the
// size of the store put between rounds.
inline long long added_rows(infrastructure::sqlite::DesktopDatabase& db) {
    long long count = -1;
    auto counted = db.with_connection([&](infrastructure::sqlite::Connection& c) -> std::expected<void, std::string> {
        auto query = c.prepare("SELECT count(*) FROM audit_log WHERE id > " + std::to_string(kPrefilledRows));
        if (!query) return std::unexpected(query.error());
        auto row = query->step();
        if (!row) return std::unexpected(row.error());
        if (*row) count = query->column_int64(0);
        return {};
    });
    if (!counted) fail("count", counted.error());
    return count;
}

inline void remove_added_rows(infrastructure::sqlite::DesktopDatabase& db) {
    execute(db, "DELETE FROM audit_log WHERE id > " + std::to_string(kPrefilledRows));
    execute(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// The baseline: the typical event's row, inserted with statements prepared once,
// one transaction per row.
class RawInserter {
public:
    explicit RawInserter(const std::filesystem::path& path) {
        check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), "open");
        sqlite3_busy_timeout(db_, 5000);
        check(sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr), "pragma");
        check(sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr), "prepare BEGIN");
        check(sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr), "prepare COMMIT");
        check(sqlite3_prepare_v2(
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
    void check(int rc, std::string_view what) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, sqlite3_errmsg(db_));
    }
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

}  // namespace halvix::bench
