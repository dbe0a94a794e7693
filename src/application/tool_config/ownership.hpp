#pragma once
// Ownership tracking of the keys the system writes into the AI tools' files.
//
// For every key written, the system stores a fingerprint of (tool, key, value) in
// the table tool_config_ownership. Each policy application compares the file with
// these records and with the desired entries and decides, per tool, what to
// write, whether the user edited owned keys, whether another telemetry
// destination (a foreign endpoint) is configured, and which state results. Revert
// removes exactly the owned keys whose values the user has not touched.
//
// The database operations run on a connection whose lock the caller already holds
// (device sync, the sign-out command); nothing here takes that lock. They name the
// tool for the store (infrastructure/sqlite/tool_config_ownership.hpp), which
// holds the statements. Apart from them, every operation only touches the
// document in memory.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/config_doc.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/tool_config_ownership.hpp"

namespace halvix::application::tool_config::ownership {

using infrastructure::sqlite::Connection;

// Key -> fingerprint, ordered by key.
using OwnershipRecords = infrastructure::sqlite::tool_config_ownership::Records;

inline constexpr std::string_view kExistingConfigDetail = "ほかの送信先が設定されているため、書き込みませんでした";
inline constexpr std::string_view kOverwrittenDetail = "ほかの送信先を上書きしました";

// The canonical JSON text that fingerprints hash. It must never change: every
// stored fingerprint depends on it.
//   - objects: members ordered by name in byte order, "{" name ":" value "," ... "}";
//   - arrays: elements in order, "[" ... "," ... "]";
//   - null, true, false; integers in decimal;
//   - floats: the shortest digits that read back to the same double, always with a
//     decimal point or an exponent: plain notation when the decimal exponent n
//     (value = 0.d1d2... x 10^n) satisfies -4 < n <= 15 ("1.0", "100.0", "0.1",
//     "0.0001", "123.456"), otherwise d[.ddd]e+XX / e-XX with at least two exponent
//     digits ("1e+15", "1e-05", "1.5e+300"); -0.0 is "-0.0"; a non-finite value
//     (never read from JSON) is "null";
//   - strings: '"', '\' and U+0000..U+001F escaped (\b \f \n \r \t, others as
//     \u00xx in lower-case hex), every other character as itself (ill-formed
//     UTF-8 becomes U+FFFD).
// No white space anywhere.
std::string canonical_json(const common::json::Json& value);

// Lower-case hex SHA-256 of: tool name, 0x00, key, 0x00, canonical_json(value).
std::string fingerprint(Tool tool, std::string_view key, const common::json::Json& value);

// A JSON string's own characters, or the compact JSON text of any other value.
std::string endpoint_text(const common::json::Json& value);

// --- Records in the database (bound parameters only) ------------------------

std::expected<OwnershipRecords, std::string> load_records(Connection& connection, Tool tool);

// Replaces all of the tool's rows inside the savepoint tool_config_ownership
// (undone on error); every row gets the same written_at. An empty map deletes.
std::expected<void, std::string> save_records(Connection& connection, Tool tool, const OwnershipRecords& records,
                                              const common::time::Clock& clock = common::time::system_clock());

// --- A file write in progress --------------------------------------------------
//
// The file and its records cannot change in one step. Before the new file is
// renamed into place, the records it will match are committed as accepted beside
// the stored ones (the setting "toolConfigPendingOwnership.<tool>", a JSON object of
// key -> fingerprint); once the file is in place the stored records are replaced by
// them and the accepted ones dropped. After a crash or a failed commit in between,
// the records of a key are those of whichever side the file holds, so that the
// next run sees no user edit where there was none.

std::expected<void, std::string> save_accepted_records(Connection& connection, Tool tool,
                                                       const OwnershipRecords& records);
std::expected<void, std::string> clear_accepted_records(Connection& connection, Tool tool);
// None when no write was in progress; an unreadable value reads as no accepted record.
std::expected<std::optional<OwnershipRecords>, std::string> load_accepted_records(Connection& connection, Tool tool);

// Per key of either map: the accepted fingerprint when the document's value has it,
// else the stored one when the value has that; a key in both whose value matches
// neither keeps the stored fingerprint (an edit); any other key is not owned.
OwnershipRecords settle_records(const ConfigDoc& doc, Tool tool, const OwnershipRecords& stored,
                                const OwnershipRecords& accepted);

// The records that describe `doc`: the stored ones, settled against accepted ones
// left by an interrupted write.
std::expected<OwnershipRecords, std::string> load_records_for(Connection& connection, Tool tool, const ConfigDoc& doc);

std::expected<std::optional<std::string>, std::string> load_foreign_endpoint(Connection& connection, Tool tool);

// Stores (insert or update) the endpoint, or deletes the tool's row for none.
std::expected<void, std::string> save_foreign_endpoint(Connection& connection, Tool tool,
                                                       const std::optional<std::string>& endpoint,
                                                       const common::time::Clock& clock = common::time::system_clock());

// --- Decisions on a document -----------------------------------------------

// Owned keys whose current value is absent or has another fingerprint, in key order.
std::vector<std::string> edited_keys(const ConfigDoc& doc, Tool tool, const OwnershipRecords& records);

// Removes owned keys that are no longer desired and still hold the recorded value;
// true when the document changed.
bool remove_dropped_keys(ConfigDoc& doc, Tool tool, const DesiredEntries& desired, const OwnershipRecords& records);

struct RemoveOutcome {
    std::vector<std::string> removed;  // taken out of the document, key order
    std::vector<std::string> kept;     // owned but changed by the user, key order
    bool changed = false;

    bool operator==(const RemoveOutcome&) const = default;
};

// Revert: removes every owned key that still holds its recorded value.
RemoveOutcome remove_owned(ConfigDoc& doc, Tool tool, const OwnershipRecords& records);

// The decision for one tool.
struct ReconcileOutcome {
    std::optional<std::string> detail;
    std::optional<std::string> foreign_endpoint;        // reported
    std::optional<std::string> store_foreign_endpoint;  // to be stored by the caller
    OwnershipRecords records;                           // to be saved by the caller
    bool changed = false;                               // render and write the document
    ToolState state = ToolState::Configured;

    bool operator==(const ReconcileOutcome&) const = default;
};

// Decides what to write for one tool and edits the document accordingly. Errors
// are the document's own texts (set, render); the caller then writes nothing.
std::expected<ReconcileOutcome, std::string> reconcile(ConfigDoc& doc, Tool tool, const DesiredEntries& desired,
                                                       const OwnershipRecords& records,
                                                       const std::optional<std::string>& stored_foreign_endpoint,
                                                       bool overwrite_foreign_endpoint, OnUserEdit on_user_edit);

// The REPORT rule with edited keys: the edited keys are left as the user has them
// and keep their old fingerprints; every other desired key is written.
std::expected<ReconcileOutcome, std::string> reconcile_reporting_edits(ConfigDoc& doc, Tool tool,
                                                                       const DesiredEntries& desired,
                                                                       const OwnershipRecords& records,
                                                                       const std::vector<std::string>& edited);

}  // namespace halvix::application::tool_config::ownership
