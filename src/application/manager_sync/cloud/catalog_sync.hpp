#pragma once
// The organisation's MCP catalog read page by page, and the PII-policy sync that
// brings the catalog-linked MCP connections into line with it: which catalog
// entries are still distributed, and the request and response PII redaction of
// the servers behind them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::cloud {

inline constexpr std::size_t kCatalogMaxPages = 50;
inline constexpr std::string_view kCatalogPageInvalid = "管理サーバーのカタログ応答が不正です";
inline constexpr std::string_view kCatalogCursorInvalid = "管理サーバーカタログ応答のnextCursorが不正です";
inline constexpr std::string_view kCatalogTooManyPages = "カタログのページ数が上限を超えました";
inline constexpr std::string_view kCatalogIdInvalid = "管理サーバーのカタログIDが不正です";

// Every catalog entry, normalised, in catalog order. Pages are requested one
// after another; a catalog that still names a next page after 50 pages fails
// (so a manager that keeps handing out cursors cannot keep the client paging).
std::expected<std::vector<common::json::Json>, std::string> list_manager_catalogs(const handle::AppHandle& app);

// The redaction an entry's PII policy asks for in one direction ("request" or
// "response"): "MASK" when the policy or its member is missing or not a text;
// OFF, MASK, BLOCK as given, DETECT as "DETECT_ONLY"; any other text fails with
// "piiPolicy.{direction}が不正です".
std::expected<std::string, std::string> catalog_pii_runtime_effect(const common::json::Json* policy,
                                                                   std::string_view direction);

// Reads the whole catalog, then hands the availability list and the policy list
// to the store. Returns the sum of the store's two counts (not zero: the MCP
// runtime should be refreshed); 0 without a request when the organisation
// profile is not active. Nothing is stored unless the whole catalog read.
std::expected<std::size_t, std::string> sync_manager_pii_policies(const handle::AppHandle& app);

}  // namespace halvix::application::manager_sync::cloud
