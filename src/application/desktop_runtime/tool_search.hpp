#pragma once
// The tool-search warm-up: for an MCP server with dynamic tool search, the
// embeddings of the tools whose cached vector is missing or stale are fetched
// from the product's public API, checked, stored in the embedding cache, and a
// fresh runtime projection is pushed to the MCP HTTP runtime.
//
// At most one warm-up per server runs at a time (`ToolSearchState`); the
// outcome of the last one is kept in the setting "toolSearchLastWarmError"
// (its error text; deleted after a success). Nothing is retried until the next
// start (application start or sign-in).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/desktop_runtime/runtime_hooks.hpp"
#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::desktop_runtime::tool_search {

inline constexpr std::string_view kEmbeddingsPath = "/v1/tool-search/embeddings";
inline constexpr std::string_view kLastWarmErrorSetting = "toolSearchLastWarmError";

inline constexpr std::string_view kRequestFailed = "Halvix Cloud APIへのリクエストに失敗しました";
inline constexpr std::string_view kModelInvalid = "embedding APIのmodelが不正です";
inline constexpr std::string_view kModelMismatch = "embedding APIのmodelが要求と一致しません";
inline constexpr std::string_view kEmbeddingsInvalid = "embedding APIのembeddingsが不正です";
inline constexpr std::string_view kCountMismatch = "embedding APIの件数が要求と一致しません";
inline constexpr std::string_view kVectorNotArray = "embedding vectorが配列ではありません";
inline constexpr std::string_view kVectorInvalidValue = "embedding vectorに無効な値があります";
inline constexpr std::string_view kVectorEmpty = "embedding vectorが空またはゼロです";

// The servers whose warm-up is running. One lock, held only for one insertion
// or removal.
class ToolSearchState {
public:
    // Adds (true) or removes (false) the id; true when the set changed.
    bool set_warming(std::int64_t server_id, bool warming);
    [[nodiscard]] bool is_warming(std::int64_t server_id) const;

    // The application's one state.
    static const std::shared_ptr<ToolSearchState>& shared();

private:
    mutable std::mutex mutex_;
    std::set<std::int64_t> warming_;
};

struct WarmOptions {
    // Null: ToolSearchState::shared().
    std::shared_ptr<ToolSearchState> state;
    // Only refresh_mcp_http_runtime_async is used (after a success).
    desktop_runtime::RuntimeHooks hooks = desktop_runtime::default_runtime_hooks();
    // The public API base; none: the one of the application's configuration.
    std::optional<std::string> api_base;
};

// The embeddings endpoint under a public API base.
std::string embeddings_url(std::string_view api_base);

// Reads a 2xx reply to a request that sent `text_count` texts: one vector of
// 32-bit floats per text, in order; or the first fault's text.
std::expected<std::vector<std::vector<float>>, std::string> read_embeddings_reply(const common::json::Json& body,
                                                                                  std::size_t text_count);

// Fetches and stores the missing embeddings of one server (no request when
// nothing is missing). The error is the text the warm-up records.
std::expected<void, std::string> fetch_missing_embeddings(const handle::AppHandle& app, std::int64_t server_id,
                                                          std::string_view api_base);

// The warm-up task of one server: fetch, leave the warming set, then record
// the outcome and (after a success) refresh the MCP runtime.
void warm_server(const handle::AppHandle& app, std::int64_t server_id, const WarmOptions& options = {});

// Starts the warm-up of the server in the background unless one is running
// for it, and returns at once.
void start_warm(const handle::AppHandle& app, std::int64_t server_id);
void start_warm(const handle::AppHandle& app, std::int64_t server_id, WarmOptions options);

}  // namespace halvix::application::desktop_runtime::tool_search
