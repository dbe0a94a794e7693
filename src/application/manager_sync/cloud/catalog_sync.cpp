/*
 * Reads the manager's MCP catalog by following nextCursor from page to page, and turns the entries
 * into two lists for the store: each entry's request and response PII policy, and each entry's
 * availability with its canonical id. list_manager_catalogs checks every page's shape and
 * normalises each item. sync_manager_pii_policies checks every entry before writing anything,
 * applies availability before policies and returns the sum of the two counts.
 */
#include "application/manager_sync/cloud/catalog_sync.hpp"

#include <utility>

#include <fmt/format.h>

#include "application/handle/app_handle.hpp"
#include "application/manager_sync/cloud/manager_client.hpp"
#include "common/try.hpp"
#include "domain/mcp.hpp"
#include "infrastructure/cloud/catalog.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/manager_policies.hpp"

namespace halvix::application::manager_sync::cloud {

using common::json::Json;

// The cursor starts empty, so the first request asks for the first page; page counts requests from
// 1 for the page limit.
std::expected<std::vector<Json>, std::string> list_manager_catalogs(const handle::AppHandle& app) {
    std::vector<Json> items;
    std::optional<std::string> cursor;
    for (std::size_t page = 1;; ++page) {
        auto body = request_manager(app, infrastructure::cloud::kCatalogs.method,
                                    infrastructure::cloud::catalog_page_path(cursor), std::nullopt);
        HALVIX_TRY(body);
        // A page of the wrong shape fails the whole listing, and the items already collected from
        // earlier pages are dropped.
        if (!body->is_object()) return std::unexpected(std::string(kCatalogPageInvalid));
        const auto page_items = body->find("items");
        if (page_items == body->end() || !page_items->is_array()) {
            return std::unexpected(std::string(kCatalogPageInvalid));
        }
        for (const Json& element : *page_items) {
            // Each item is normalised with "manager" as its source; the first item that fails ends
            // the listing with that item's error.
            auto item = infrastructure::cloud::normalize_catalog_item(element, "manager");
            HALVIX_TRY(item);
            items.push_back(std::move(*item));
        }
        const auto next = body->find("nextCursor");
        // nextCursor must be present and be either null or a text; a missing member or any other
        // type fails.
        if (next == body->end() || !(next->is_null() || next->is_string())) {
            return std::unexpected(std::string(kCatalogCursorInvalid));
        }
        if (next->is_null()) return items;
        cursor = next->get<std::string>();
        // Checked after the page's items were kept: page 50 answering null still succeeds, while
        // page 50 naming a further cursor fails, so at most kCatalogMaxPages requests are made.
        if (page >= kCatalogMaxPages) return std::unexpected(std::string(kCatalogTooManyPages));
    }
}

std::expected<std::string, std::string> catalog_pii_runtime_effect(const Json* policy, std::string_view direction) {
    // A missing or non-object policy and a missing or non-text member both give "MASK".
    if (policy == nullptr || !policy->is_object()) return std::string("MASK");
    const auto it = policy->find(direction);
    if (it == policy->end() || !it->is_string()) return std::string("MASK");
    const auto& value = it->get_ref<const std::string&>();
    // The match is exact and case-sensitive, so "mask" falls through to the error.
    if (value == "OFF" || value == "MASK" || value == "BLOCK") return value;
    if (value == "DETECT") return std::string("DETECT_ONLY");
    return std::unexpected(fmt::format("piiPolicy.{}が不正です", direction));
}

std::expected<std::size_t, std::string> sync_manager_pii_policies(const handle::AppHandle& app) {
    auto& db = *app.database;
    auto profile = db.get_setting("activeProfile");
    HALVIX_TRY(profile);
    if (!profile->has_value() || **profile != "organization") return 0;

    auto items = list_manager_catalogs(app);
    HALVIX_TRY(items);

    std::vector<domain::mcp::ManagerPiiPolicy> policies;
    std::vector<domain::mcp::ManagerCatalogAvailability> availability;
    policies.reserve(items->size());
    availability.reserve(items->size());
    // The first loop checks every id and both policy directions; any error returns before the
    // store is touched.
    for (const Json& item : *items) {
        const auto id = item.find("id");
        if (id == item.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
            return std::unexpected(std::string(kCatalogIdInvalid));
        }
        const auto policy_member = item.find("piiPolicy");
        const Json* policy = policy_member == item.end() ? nullptr : &*policy_member;
        auto request = catalog_pii_runtime_effect(policy, "request");
        HALVIX_TRY(request);
        auto response = catalog_pii_runtime_effect(policy, "response");
        HALVIX_TRY(response);
        policies.push_back({id->get<std::string>(), std::move(*request), std::move(*response)});
    }
    // The first loop has already required every id to be a non-empty text.
    for (const Json& item : *items) {
        const auto canonical = item.find("managerCanonicalCatalogId");
        std::optional<std::string> canonical_id;
        // A canonical id that is absent or not a text, null included, is stored as none.
        if (canonical != item.end() && canonical->is_string()) canonical_id = canonical->get<std::string>();
        availability.push_back({item.at("id").get<std::string>(), std::move(canonical_id)});
    }

    // Availability and policies are applied in separate connection calls, so a failure while
    // applying policies leaves the availability already applied.
    auto available = db.with_connection([&](infrastructure::sqlite::Connection& c) {
        return infrastructure::sqlite::apply_manager_catalog_availability(c, availability);
    });
    HALVIX_TRY(available);
    auto applied = db.with_connection([&](infrastructure::sqlite::Connection& c) {
        return infrastructure::sqlite::apply_manager_pii_policies(c, policies, app.wall_clock());
    });
    HALVIX_TRY(applied);
    return *available + *applied;
}

}  // namespace halvix::application::manager_sync::cloud
