/*
 * Applies per-catalog data sent by the manager to the local server and connection tables and lists
 * the servers that take part in dynamic tool search. Both apply functions index their input by
 * catalog id in a map of views into the caller's span; a repeated catalog id keeps the last entry.
 * Inside a transaction each first collects the catalog-linked ids and then runs one prepared
 * update per pair. They differ in what they count and in what happens to connections whose catalog
 * is not listed.
 */
#include "infrastructure/sqlite/manager_policies.hpp"

#include <map>
#include <utility>

#include "common/try.hpp"
#include "infrastructure/sqlite/columns.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

// (server id, catalog id) of every catalog-linked connection; or (connection id,
// catalog id) of each such connection. Read completely before anything is written.
std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> read_id_catalog_pairs(
    Connection& connection, std::string_view sql) {
    auto rows = connection.prepare(sql);
    HALVIX_TRY(rows);
    return columns::collect<std::pair<std::int64_t, std::string>>(
        *rows, [](const Statement& r) -> std::expected<std::pair<std::int64_t, std::string>, std::string> {
            auto id = columns::integer(r, 0);
            HALVIX_TRY(id);
            auto catalog_id = columns::text(r, 1);
            HALVIX_TRY(catalog_id);
            return std::pair{*id, std::move(*catalog_id)};
        });
}

}  // namespace

// Every update statement run counts once, whether or not it changed anything, so
// the count is above 0 whenever a listed catalog id is linked to a connection.
std::expected<std::size_t, std::string> apply_manager_pii_policies(Connection& connection,
                                                                   std::span<const ManagerPiiPolicy> policies,
                                                                   const common::time::Clock& clock) {
    // Empty input returns 0 without opening a transaction; the availability function has no such
    // shortcut.
    if (policies.empty()) return 0;
    std::map<std::string_view, const ManagerPiiPolicy*, std::less<>> by_catalog;
    for (const ManagerPiiPolicy& policy : policies) by_catalog[policy.catalog_id] = &policy;

    return in_transaction(connection, [&](Connection& c) -> std::expected<std::size_t, std::string> {
        // DISTINCT updates a server once for each catalog it is linked through; a server linked to
        // two listed catalogs is updated twice, and whichever pair comes last decides.
        auto pairs = read_id_catalog_pairs(
            c, "SELECT DISTINCT server_id,manager_catalog_id FROM mcp_connection WHERE manager_catalog_id IS NOT NULL");
        HALVIX_TRY(pairs);
        // One timestamp for every server updated in this call.
        const std::string now = common::time::format_rfc3339(clock.now());
        auto update = c.prepare(
            "UPDATE mcp_server SET request_redaction_policy=?1,response_redaction_policy=?2,updated_at=?3 "
            "WHERE id=?4");
        HALVIX_TRY(update);
        std::size_t count = 0;
        for (const auto& [server_id, catalog_id] : *pairs) {
            const auto found = by_catalog.find(catalog_id);
            if (found == by_catalog.end()) continue;
            update->reset();
            auto bound = update->bind_all(found->second->request_effect, found->second->response_effect, now,
                                          server_id);
            HALVIX_TRY(bound);
            HALVIX_TRY(update->execute());
            ++count;
        }
        return count;
    });
}

// Only rows whose values really change are updated and counted; a missing canonical
// id never clears a stored one.
std::expected<std::size_t, std::string> apply_manager_catalog_availability(
    Connection& connection, std::span<const ManagerCatalogAvailability> entries) {
    std::map<std::string_view, const ManagerCatalogAvailability*, std::less<>> by_catalog;
    for (const ManagerCatalogAvailability& entry : entries) by_catalog[entry.catalog_id] = &entry;

    return in_transaction(connection, [&](Connection& c) -> std::expected<std::size_t, std::string> {
        auto links = read_id_catalog_pairs(
            c, "SELECT id,manager_catalog_id FROM mcp_connection WHERE manager_catalog_id IS NOT NULL");
        HALVIX_TRY(links);
        auto update = c.prepare(
            "UPDATE mcp_connection SET manager_distribution_allowed=?1,"
            "manager_canonical_catalog_id=COALESCE(?2,manager_canonical_catalog_id) "
            "WHERE id=?3 AND (manager_distribution_allowed<>?1 OR "
            "(?2 IS NOT NULL AND manager_canonical_catalog_id IS NOT ?2))");
        HALVIX_TRY(update);
        std::size_t count = 0;
        for (const auto& [connection_id, catalog_id] : *links) {
            const auto found = by_catalog.find(catalog_id);
            // An unlisted catalog gives 0, so connections whose catalog left the list become not
            // distributable; empty input marks every linked connection 0.
            const std::int64_t allowed = found != by_catalog.end() ? 1 : 0;
            const std::optional<std::string> canonical =
                found != by_catalog.end() ? found->second->canonical_catalog_id : std::nullopt;
            update->reset();
            HALVIX_TRY(update->bind_all(allowed, canonical, connection_id));
            auto changed = update->execute();
            HALVIX_TRY(changed);
            // The update is by id, so each execute adds 0 or 1.
            count += static_cast<std::size_t>(*changed);
        }
        return count;
    });
}

std::expected<std::vector<std::int64_t>, std::string> dynamic_search_server_ids(Connection& connection) {
    // Both flags are needed; the ids come back in ascending order.
    auto rows = connection.prepare("SELECT id FROM mcp_server WHERE is_enabled=1 AND dynamic_search_enabled=1 ORDER BY id");
    HALVIX_TRY(rows);
    return columns::collect<std::int64_t>(*rows, [](const Statement& r) { return columns::integer(r, 0); });
}

}  // namespace halvix::infrastructure::sqlite
