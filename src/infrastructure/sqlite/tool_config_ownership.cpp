/*
 * Stores and reads, per tool, the fingerprints of keys written into tool files, the fingerprints
 * accepted for a write in progress, and one foreign endpoint. Ownership rows live in one table,
 * and save_records replaces all of them at once inside a savepoint. Accepted fingerprints are a
 * compact JSON object kept through the settings helpers. The foreign endpoint is one row per tool
 * that is either upserted or deleted. Every function runs on a connection passed in by the caller
 * and shares no state beyond the database.
 */
#include "infrastructure/sqlite/tool_config_ownership.hpp"

#include <utility>

#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::infrastructure::sqlite::tool_config_ownership {
namespace {

using common::json::Json;

constexpr std::string_view kSelectRecords = "SELECT key, fingerprint FROM tool_config_ownership WHERE tool = ?1";
constexpr std::string_view kDeleteRecords = "DELETE FROM tool_config_ownership WHERE tool = ?1";
constexpr std::string_view kInsertRecord =
    "INSERT INTO tool_config_ownership(tool, key, fingerprint, written_at) VALUES(?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectForeign = "SELECT endpoint FROM tool_config_foreign_endpoint WHERE tool = ?1";
constexpr std::string_view kUpsertForeign =
    "INSERT INTO tool_config_foreign_endpoint(tool, endpoint, recorded_at) VALUES(?1, ?2, ?3)\n"
    "             ON CONFLICT(tool) DO UPDATE SET endpoint = excluded.endpoint, recorded_at = excluded.recorded_at";
constexpr std::string_view kDeleteForeign = "DELETE FROM tool_config_foreign_endpoint WHERE tool = ?1";

// The savepoint's name; save_records undoes its delete and inserts together through it.
constexpr const char* kRecordsSavepoint = "tool_config_ownership";

// The settings key for a tool; for example, tool "x" gives "toolConfigPendingOwnership.x".
std::string accepted_setting(std::string_view tool) { return "toolConfigPendingOwnership." + std::string(tool); }

}  // namespace

std::expected<Records, std::string> load_records(Connection& connection, std::string_view tool) {
    auto statement = connection.prepare_bound(kSelectRecords, tool);
    HALVIX_TRY(statement);
    Records records;
    while (true) {
        auto row = statement->step();
        HALVIX_TRY(row);
        if (!*row) break;
        // The query has no ORDER BY, so rows come in SQLite's order; if a key repeats, the row
        // stepped later wins in the map.
        records[statement->column_text(0)] = statement->column_text(1);
    }
    return records;
}

std::expected<void, std::string> save_records(Connection& connection, std::string_view tool, const Records& records,
                                              const common::time::Clock& clock) {
    auto savepoint = Savepoint::begin(connection, kRecordsSavepoint);
    HALVIX_TRY(savepoint);
    // Deleting first makes the stored set exactly the map, so keys missing from it lose their
    // rows.
    auto deleted = connection.execute(kDeleteRecords, tool);
    if (!deleted) {
        savepoint->rollback();
        return std::unexpected(deleted.error());
    }
    // The time is taken once, so all rows of one save share a timestamp.
    const std::string written_at = common::time::format_rfc3339(clock.now());
    auto insert = connection.prepare(kInsertRecord);
    if (!insert) {
        savepoint->rollback();
        return std::unexpected(insert.error());
    }
    for (const auto& [key, print] : records) {
        // Clears the previous execution so the one prepared statement can be bound again for the
        // next pair.
        insert->reset();
        std::string error;
        if (auto bound = insert->bind_all(tool, key, print, written_at); !bound) {
            error = bound.error();
        } else if (auto inserted = insert->execute(); !inserted) {
            error = inserted.error();
        } else {
            continue;
        }
        // Any bind or insert error also rolls back the delete, which leaves the tool's earlier
        // rows in place.
        savepoint->rollback();
        return std::unexpected(std::move(error));
    }
    // Release keeps the changes; with an empty map, only the delete was done.
    return savepoint->release();
}

std::expected<void, std::string> save_accepted_records(Connection& connection, std::string_view tool,
                                                       const Records& records) {
    Json object = Json::object();
    // An empty map is stored as "{}", which load_accepted_records reads as present but empty,
    // whereas clear_accepted_records makes it none.
    for (const auto& [key, print] : records) object[key] = print;
    return set_setting(connection, accepted_setting(tool), common::json::dump_compact(object));
}

std::expected<void, std::string> clear_accepted_records(Connection& connection, std::string_view tool) {
    return delete_setting(connection, accepted_setting(tool));
}

std::expected<std::optional<Records>, std::string> load_accepted_records(Connection& connection,
                                                                         std::string_view tool) {
    auto text = get_setting(connection, accepted_setting(tool));
    HALVIX_TRY(text);
    if (!*text) return std::optional<Records>();
    Records records;
    // Text that is not a JSON object gives an empty set, not an error; for example,
    // {"a":"x","b":1} yields only a -> x.
    if (auto parsed = common::json::parse(**text); parsed && parsed->is_object()) {
        for (const auto& [key, print] : parsed->items()) {
            if (print.is_string()) records[key] = print.get<std::string>();
        }
    }
    return std::optional<Records>(std::move(records));
}

std::expected<std::optional<std::string>, std::string> load_foreign_endpoint(Connection& connection,
                                                                             std::string_view tool) {
    auto statement = connection.prepare_bound(kSelectForeign, tool);
    HALVIX_TRY(statement);
    auto row = statement->step();
    HALVIX_TRY(row);
    // ON CONFLICT(tool) needs tool to be unique, so the table holds at most one row per tool and
    // only the first step is read.
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(statement->column_text(0));
}

std::expected<void, std::string> save_foreign_endpoint(Connection& connection, std::string_view tool,
                                                       const std::optional<std::string>& endpoint,
                                                       const common::time::Clock& clock) {
    // Both branches overwrite this default value, and the int that execute returns is dropped.
    std::expected<int, std::string> done;
    if (endpoint) {
        done = connection.execute(kUpsertForeign, tool, *endpoint, common::time::format_rfc3339(clock.now()));
    } else {
        done = connection.execute(kDeleteForeign, tool);
    }
    HALVIX_TRY(done);
    return {};
}

}  // namespace halvix::infrastructure::sqlite::tool_config_ownership
