#pragma once
// The manager's PII policies and catalog availability applied to the local MCP
// servers and connections (tables mcp_server, mcp_connection), and the servers
// taking part in dynamic tool search. Every operation works on a connection whose
// database lock the caller holds; each update runs in one transaction of its own.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/mcp_records.hpp"

namespace halvix::infrastructure::sqlite {

// Each catalog-linked server takes the request and response effects of its catalog
// entry. Every update statement run counts once, whether or not it changed
// anything, so the count is above 0 whenever a listed catalog id is linked to a
// connection.
std::expected<std::size_t, std::string> apply_manager_pii_policies(
    Connection& connection, std::span<const ManagerPiiPolicy> policies,
    const common::time::Clock& clock = common::time::system_clock());

// Each catalog-linked connection is distributable exactly when its catalog id is
// listed, and takes the entry's canonical id when it names one. Only rows whose
// values really change are updated and counted; a missing canonical id never
// clears a stored one.
std::expected<std::size_t, std::string> apply_manager_catalog_availability(
    Connection& connection, std::span<const ManagerCatalogAvailability> entries);

// Enabled servers with dynamic tool search, ascending.
std::expected<std::vector<std::int64_t>, std::string> dynamic_search_server_ids(Connection& connection);

}  // namespace halvix::infrastructure::sqlite
