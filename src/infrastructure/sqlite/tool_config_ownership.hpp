#pragma once
// What the tool configuration remembers about the keys it wrote into the AI
// tools' files: a fingerprint per (tool, key) (table tool_config_ownership), the
// fingerprints accepted for a file write in progress (the setting
// "toolConfigPendingOwnership.<tool>", a JSON object of key -> fingerprint), and
// the other telemetry destination last found per tool (table
// tool_config_foreign_endpoint). Tools are named by their text form.
//
// Every operation works on a connection whose database lock the caller holds;
// values are only ever bound parameters.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite::tool_config_ownership {

// Key -> fingerprint, ordered by key.
using Records = std::map<std::string, std::string>;

std::expected<Records, std::string> load_records(Connection& connection, std::string_view tool);

// Replaces all of the tool's rows inside the savepoint tool_config_ownership
// (undone on error); every row gets the same written_at. An empty map deletes.
std::expected<void, std::string> save_records(Connection& connection, std::string_view tool, const Records& records,
                                              const common::time::Clock& clock = common::time::system_clock());

std::expected<void, std::string> save_accepted_records(Connection& connection, std::string_view tool,
                                                       const Records& records);
std::expected<void, std::string> clear_accepted_records(Connection& connection, std::string_view tool);
// None when no write was in progress; an unreadable value reads as no accepted
// record (members whose fingerprint is not text are left out).
std::expected<std::optional<Records>, std::string> load_accepted_records(Connection& connection,
                                                                         std::string_view tool);

std::expected<std::optional<std::string>, std::string> load_foreign_endpoint(Connection& connection,
                                                                             std::string_view tool);

// Stores (insert or update) the endpoint, or deletes the tool's row for none.
std::expected<void, std::string> save_foreign_endpoint(Connection& connection, std::string_view tool,
                                                       const std::optional<std::string>& endpoint,
                                                       const common::time::Clock& clock = common::time::system_clock());

}  // namespace halvix::infrastructure::sqlite::tool_config_ownership
