/*
 * Keeps the tool-search embedding cache filled for one MCP server. start_warm marks the server in
 * a shared ToolSearchState so one warm-up per server runs at a time, then runs warm_server as an
 * application task, or inline when there is no task set. warm_server asks the database for cache
 * misses, posts their texts to the embeddings endpoint, and validates the reply through
 * read_embeddings_reply and read_vector. It stores the vectors in miss order, clears the warming
 * mark, and records either success, with a runtime refresh, or the error text in a setting.
 */
#include "application/desktop_runtime/tool_search.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/manager_sync/cloud/manager_client.hpp"
#include "common/try.hpp"
#include "domain/mcp.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/embedding_cache.hpp"

namespace halvix::application::desktop_runtime::tool_search {

namespace json = common::json;
namespace sqlite = infrastructure::sqlite;

namespace {

// Doubles at or beyond this magnitude round to infinity as 32-bit floats
// (halfway between the largest float and 2^128).
constexpr double kFloatOverflow = 0x1.ffffffp127;

std::expected<std::vector<float>, std::string> read_vector(const json::Json& element) {
    if (!element.is_array()) return std::unexpected(std::string(kVectorNotArray));
    std::vector<float> vector;
    vector.reserve(element.size());
    bool all_zero = true;
    for (const auto& number : element) {
        if (!number.is_number()) return std::unexpected(std::string(kVectorInvalidValue));
        const double value = number.get<double>();
        // Values at or beyond the overflow bound would narrow to infinity, so they are rejected
        // rather than stored as inf.
        if (!std::isfinite(value) || std::fabs(value) >= kFloatOverflow) {
            return std::unexpected(std::string(kVectorInvalidValue));
        }
        const auto narrowed = static_cast<float>(value);
        // The zero test uses the narrowed value, so tiny doubles such as 1e-50 that underflow to
        // 0.0f count as zero. An empty array also stays all zero and is reported as empty.
        if (narrowed != 0.0F) all_zero = false;
        vector.push_back(narrowed);
    }
    if (all_zero) return std::unexpected(std::string(kVectorEmpty));
    return vector;
}

}  // namespace

bool ToolSearchState::set_warming(std::int64_t server_id, bool warming) {
    const std::lock_guard lock(mutex_);
    // The return value tells the caller whether the mark changed. Inserting a server already
    // marked gives false, and so does erasing one not marked.
    if (warming) return warming_.insert(server_id).second;
    return warming_.erase(server_id) > 0;
}

bool ToolSearchState::is_warming(std::int64_t server_id) const {
    const std::lock_guard lock(mutex_);
    return warming_.contains(server_id);
}

const std::shared_ptr<ToolSearchState>& ToolSearchState::shared() {
    // A single state object is created on first use and shared by every caller that passes no
    // state of its own.
    static const auto state = std::make_shared<ToolSearchState>();
    return state;
}

std::string embeddings_url(std::string_view api_base) { return std::string(api_base) + std::string(kEmbeddingsPath); }

std::expected<std::vector<std::vector<float>>, std::string> read_embeddings_reply(const json::Json& body,
                                                                                  std::size_t text_count) {
    const json::Json* model = infrastructure::cloud::member(body, "model");
    if (model == nullptr || !model->is_string()) return std::unexpected(std::string(kModelInvalid));
    // A reply made with another model is rejected, even when its vectors are well formed.
    if (model->get_ref<const std::string&>() != domain::mcp::kEmbeddingModel) {
        return std::unexpected(std::string(kModelMismatch));
    }
    const json::Json* embeddings = infrastructure::cloud::member(body, "embeddings");
    if (embeddings == nullptr || !embeddings->is_array()) return std::unexpected(std::string(kEmbeddingsInvalid));
    // The count must match the texts sent, because vectors are paired with misses by index.
    if (embeddings->size() != text_count) return std::unexpected(std::string(kCountMismatch));
    std::vector<std::vector<float>> vectors;
    vectors.reserve(text_count);
    for (const auto& element : *embeddings) {
        auto vector = read_vector(element);
        HALVIX_TRY(vector);
        vectors.push_back(std::move(*vector));
    }
    return vectors;
}

std::expected<void, std::string> fetch_missing_embeddings(const handle::AppHandle& app, std::int64_t server_id,
                                                          std::string_view api_base) {
    auto misses = app.database->with_connection([&](sqlite::Connection& c) {
        return sqlite::embedding_cache_misses(c, server_id, domain::mcp::kEmbeddingModel, domain::mcp::kEmbeddingTextVersion);
    });
    HALVIX_TRY(misses);
    // With nothing missing, no request is made and the call succeeds.
    if (misses->empty()) return {};

    json::Json texts = json::Json::array();
    for (const auto& candidate : *misses) texts.push_back(candidate.embedding_text);
    const json::Json body = {{"model", domain::mcp::kEmbeddingModel}, {"texts", std::move(texts)}};

    auto reply = manager_sync::cloud::request_authenticated(app, manager_sync::cloud::Method::Post, embeddings_url(api_base), body, true);
    if (!reply) return std::unexpected(std::move(reply.error().text));
    if (!reply->is_success()) {
        // A server error message under "error" takes precedence. Otherwise the error is the
        // generic message followed by the HTTP status.
        if (auto message = manager_sync::cloud::server_message(infrastructure::cloud::member(reply->body, "error"))) {
            return std::unexpected(std::move(*message));
        }
        return std::unexpected(fmt::format("{}（{}）", kRequestFailed, reply->status));
    }

    auto vectors = read_embeddings_reply(reply->body, misses->size());
    HALVIX_TRY(vectors);
    std::vector<domain::mcp::EmbeddingVector> items;
    items.reserve(misses->size());
    for (std::size_t i = 0; i < misses->size(); ++i) {
        // Index i of the reply belongs to miss i, since the texts were sent in miss order.
        items.push_back({(*misses)[i].tool_id, (*misses)[i].content_hash, std::move((*vectors)[i])});
    }
    return app.database->with_connection([&](sqlite::Connection& c) {
        return sqlite::store_embedding_vectors(c, domain::mcp::kEmbeddingModel, domain::mcp::kEmbeddingTextVersion, items,
                                               app.wall_clock());
    });
}

void warm_server(const handle::AppHandle& app, std::int64_t server_id, const WarmOptions& options) {
    // A state passed in the options is used; otherwise the shared one.
    const auto& state = options.state ? options.state : ToolSearchState::shared();
    const std::string base = options.api_base.value_or(app.configuration().public_api_base);
    std::expected<void, std::string> fetched;
    // Exceptions are caught so the warming mark below is always cleared. Without that, a later
    // start for this server would be refused.
    try {
        fetched = fetch_missing_embeddings(app, server_id, base);
    } catch (const std::exception& e) {
        fetched = std::unexpected(std::string(e.what()));
    }
    // The mark is cleared before the outcome is recorded. A warm-up started from the refresh
    // therefore finds the server free.
    state->set_warming(server_id, false);
    if (fetched) {
        (void)app.database->delete_setting(kLastWarmErrorSetting);
        // The refresh reports its own outcome.
        (void)desktop_runtime::run_hook(options.hooks.refresh_mcp_http_runtime_async, app);
    } else {
        (void)app.database->set_setting(kLastWarmErrorSetting, fetched.error());
    }
}

void start_warm(const handle::AppHandle& app, std::int64_t server_id) { start_warm(app, server_id, WarmOptions{}); }

void start_warm(const handle::AppHandle& app, std::int64_t server_id, WarmOptions options) {
    if (!options.state) options.state = ToolSearchState::shared();
    // The check short-circuits, so without a database no mark is set. A second start for a server
    // already warming returns here and does nothing.
    if (!app.database || !options.state->set_warming(server_id, true)) return;
    // The state pointer is copied before the options move into the job, so the mark can still be
    // cleared if spawning fails.
    auto state = options.state;
    auto job = [app, server_id, options = std::move(options)](std::stop_token) { warm_server(app, server_id, options); };
    if (app.tasks) {
        // A refused spawn releases the mark, so the next start can try again.
        if (!app.tasks->spawn(std::move(job))) state->set_warming(server_id, false);
        return;
    }
    // Without a task set (a handle assembled for one call) the warm-up runs here.
    job(std::stop_token{});
}

}  // namespace halvix::application::desktop_runtime::tool_search
