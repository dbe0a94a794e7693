/*
 * Builds one JSON projection of the MCP connections that are runnable now. `select_connections`
 * joins each enabled connection with its server and secret, skipping servers that are disabled,
 * connections not allowed for distribution and secrets that need a new sign-in. The master key is
 * read once, and only when at least one row is selected. For each row the code then loads the
 * decrypted credentials, the allowed tool names, the tool entries, the cached embedding vectors,
 * the redaction policy and a config shaped for its transport. Every row is named by
 * `connection_key`, and every tool by `tool_key` built on that name. Any error aborts the whole
 * projection.
 */
#include "infrastructure/sqlite/runtime_projection.hpp"

#include <cmath>
#include <utility>

#include <fmt/core.h>

#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/columns.hpp"
#include "infrastructure/sqlite/embedding_cache.hpp"
#include "infrastructure/sqlite/mcp_credentials.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using common::json::Json;

// Tool schemas nest deeper than the usual records.
constexpr std::size_t kInputSchemaMaxDepth = 128;

// One selected connection with its server and secret.
struct SelectedConnection {
    std::int64_t connection_id = 0;
    std::string slug;
    std::string transport_type;
    std::optional<std::string> command;
    // Raw JSON text from the args column; `parse_args` validates it only for STDIO connections.
    std::string args;
    std::optional<std::string> url;
    std::string auth_type;
    std::int64_t secret_id = 0;
    // The raw credentials column; `load_mcp_credentials_with_master_key` turns it into an object.
    std::string credentials;
    std::string server_slug;
    std::string server_type;
    // Set from the integer column as true for any nonzero value; `toon` is converted the same way.
    bool dynamic_search = false;
    std::string request_policy;
    std::string response_policy;
    bool toon = false;
};

// Assigns the column's value to `target`, or leaves the error in `error`.
template <typename T>
bool take(std::expected<T, std::string>&& value, T& target, std::string& error) {
    // Returns false after moving the message out, so the && chain in select_connections stops at
    // the first unreadable column with `error` set.
    if (!value) {
        error = std::move(value.error());
        return false;
    }
    target = std::move(*value);
    return true;
}

std::expected<std::vector<SelectedConnection>, std::string> select_connections(
    Connection& connection, std::optional<std::string_view> server_slug) {
    // Passing a nullopt slug binds NULL, which selects every server. The ORDER BY sorts by server
    // order, then server id, then connection order, then connection id, and fixes the order of the
    // configs and tools arrays. Columns 0 to 14 match the indices read below.
    auto rows = connection.prepare_bound(
        "SELECT c.id,c.slug,c.transport_type,c.command,c.args,c.url,c.auth_type,s.id,s.credentials,v.slug,"
        "v.server_type,v.dynamic_search_enabled,v.request_redaction_policy,v.response_redaction_policy,"
        "v.toon_conversion_enabled FROM mcp_connection c JOIN mcp_server v ON v.id=c.server_id "
        "JOIN mcp_secret s ON s.id=c.secret_id WHERE c.is_enabled=1 AND v.is_enabled=1 "
        "AND c.manager_distribution_allowed=1 AND s.needs_reauth=0 AND (?1 IS NULL OR v.slug=?1) "
        "ORDER BY v.display_order,v.id,c.display_order,c.id",
        server_slug);
    HALVIX_TRY(rows);
    return columns::collect<SelectedConnection>(
        *rows, [](const Statement& r) -> std::expected<SelectedConnection, std::string> {
            SelectedConnection s;
            std::string error;
            std::int64_t dynamic_search = 0;
            std::int64_t toon = 0;
            const bool ok = take(columns::integer(r, 0), s.connection_id, error) &&
                            take(columns::text(r, 1), s.slug, error) &&
                            take(columns::text(r, 2), s.transport_type, error) &&
                            take(columns::optional_text(r, 3), s.command, error) &&
                            take(columns::text(r, 4), s.args, error) &&
                            take(columns::optional_text(r, 5), s.url, error) &&
                            take(columns::text(r, 6), s.auth_type, error) &&
                            take(columns::integer(r, 7), s.secret_id, error) &&
                            take(columns::text(r, 8), s.credentials, error) &&
                            take(columns::text(r, 9), s.server_slug, error) &&
                            take(columns::text(r, 10), s.server_type, error) &&
                            take(columns::integer(r, 11), dynamic_search, error) &&
                            take(columns::text(r, 12), s.request_policy, error) &&
                            take(columns::text(r, 13), s.response_policy, error) &&
                            take(columns::integer(r, 14), toon, error);
            if (!ok) return std::unexpected(std::move(error));
            s.dynamic_search = dynamic_search != 0;
            s.toon = toon != 0;
            return s;
        });
}

// The stored arguments as a list of texts, or the reader's message.
std::expected<Json, std::string> parse_args(std::string_view text) {
    auto parsed = common::json::parse(text);
    HALVIX_TRY(parsed);
    // Only an array whose elements are all strings passes. For example, ["a",1] fails, naming
    // element 1, and [] is accepted.
    if (!parsed->is_array()) {
        return std::unexpected(fmt::format("invalid type: expected an array of strings, found {}",
                                           common::json::type_description(*parsed)));
    }
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        const Json& element = (*parsed)[i];
        if (!element.is_string()) {
            return std::unexpected(fmt::format("invalid type for element {}: expected a string, found {}", i,
                                               common::json::type_description(element)));
        }
    }
    return std::move(*parsed);
}

// "token", then "accessToken", then "access_token", then the first text in key order.
const std::string* bearer_token(const Json& credentials) {
    // The named keys win in this order. If none holds a string, the first string value in
    // iteration order is used. The returned pointer points into `credentials` and is null when no
    // value is a string.
    for (const char* key : {"token", "accessToken", "access_token"}) {
        const auto found = credentials.find(key);
        if (found != credentials.end() && found->is_string()) return &found->get_ref<const std::string&>();
    }
    for (const auto& [key, value] : credentials.items()) {
        if (value.is_string()) return &value.get_ref<const std::string&>();
    }
    return nullptr;
}

Json sensitive_values(const Json& credentials) {
    // Collects every non-empty string value at the top level. Numbers, empty strings and nested
    // values are left out.
    Json values = Json::array();
    for (const auto& [key, value] : credentials.items()) {
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) values.push_back(value);
    }
    return values;
}

Json http_headers(std::string_view auth_type, const Json& credentials) {
    // BEARER and OAUTH both become an "Authorization: Bearer <token>" header. Without any string
    // token the header map is empty.
    if (auth_type == "BEARER" || auth_type == "OAUTH") {
        Json headers = Json::object();
        if (const std::string* token = bearer_token(credentials)) headers["Authorization"] = "Bearer " + *token;
        return headers;
    }
    // For API_KEY, the credentials object itself is the header map. Any other auth type sends no
    // headers.
    if (auth_type == "API_KEY") return credentials;
    return Json::object();
}

}  // namespace

std::string connection_key(std::string_view server_slug, std::string_view server_type,
                           std::string_view connection_slug) {
    // For example, an OFFICIAL server "github" with connection "github" gives "github", while
    // connection "work" gives "github-work".
    if (server_type == "OFFICIAL" && server_slug == connection_slug) return std::string(connection_slug);
    return fmt::format("{}-{}", server_slug, connection_slug);
}

std::string tool_key(std::string_view connection_key, std::string_view tool_name) {
    // For example, "github-work" and "create_issue" give "github-work__create_issue".
    return fmt::format("{}__{}", connection_key, tool_name);
}

// Maps the stored upper-case policy to its runtime spelling. "OFF" and any unknown value become
// "off".
std::string_view runtime_redaction_policy(std::string_view stored) {
    if (stored == "MASK") return "mask";
    if (stored == "BLOCK") return "block";
    if (stored == "DETECT_ONLY") return "detect-only";
    return "off";
}

std::expected<std::vector<std::string>, std::string> read_allowed_tools(Connection& connection,
                                                                        std::int64_t connection_id) {
    auto rows = connection.prepare_bound(
        "SELECT name FROM mcp_tool WHERE connection_id=?1 AND is_allowed=1 ORDER BY id", connection_id);
    HALVIX_TRY(rows);
    return columns::collect<std::string>(*rows, [](const Statement& r) { return columns::text(r, 0); });
}

std::expected<std::vector<Json>, std::string> read_runtime_tools(Connection& connection, std::int64_t connection_id,
                                                                 std::string_view connection_key) {
    // A custom description replaces the stored one when it is present.
    auto rows = connection.prepare_bound(
        "SELECT name,COALESCE(custom_description,description),input_schema FROM mcp_tool "
        "WHERE connection_id=?1 AND is_allowed=1 ORDER BY id",
        connection_id);
    HALVIX_TRY(rows);
    return columns::collect<Json>(*rows, [&](const Statement& r) -> std::expected<Json, std::string> {
        auto name = columns::text(r, 0);
        HALVIX_TRY(name);
        auto description = columns::text(r, 1);
        HALVIX_TRY(description);
        auto schema_text = columns::text(r, 2);
        HALVIX_TRY(schema_text);
        // The schema is parsed with the deeper depth limit. A schema that fails to parse becomes
        // an empty object and does not fail the projection.
        auto schema = common::json::parse(*schema_text, {.max_depth = kInputSchemaMaxDepth});
        Json tool = Json::object();
        tool["toolName"] = tool_key(connection_key, *name);
        tool["description"] = std::move(*description);
        tool["inputSchema"] = schema ? std::move(*schema) : Json::object();
        tool["found"] = true;
        return tool;
    });
}

std::expected<std::vector<std::pair<std::string, Json>>, std::string> read_runtime_embeddings(
    Connection& connection, std::int64_t connection_id, std::string_view connection_key, std::string_view model_id,
    std::int64_t text_version) {
    // The inner join leaves out tools with no cache row for this model and text version.
    auto rows = connection.prepare_bound(
        "SELECT t.name,t.description,t.custom_name,t.custom_description,e.content_hash,e.dim,e.vector "
        "FROM mcp_tool t JOIN mcp_tool_embedding_cache e ON e.tool_id=t.id WHERE t.connection_id=?1 "
        "AND t.is_allowed=1 AND e.model_id=?2 AND e.text_version=?3 ORDER BY t.id",
        connection_id, model_id, text_version);
    HALVIX_TRY(rows);
    using Entry = std::optional<std::pair<std::string, Json>>;
    auto entries = columns::collect<Entry>(*rows, [&](const Statement& r) -> std::expected<Entry, std::string> {
        auto name = columns::text(r, 0);
        HALVIX_TRY(name);
        auto description = columns::text(r, 1);
        HALVIX_TRY(description);
        auto custom_name = columns::optional_text(r, 2);
        HALVIX_TRY(custom_name);
        auto custom_description = columns::optional_text(r, 3);
        HALVIX_TRY(custom_description);
        auto content_hash = columns::text(r, 4);
        HALVIX_TRY(content_hash);
        auto dim = columns::integer(r, 5);
        HALVIX_TRY(dim);
        auto bytes = columns::blob(r, 6);
        HALVIX_TRY(bytes);

        // A vector made from an older text, or stored damaged, is left out.
        const std::string text = embedding_text_of_tool(*name, *description, *custom_name, *custom_description);
        if (embedding_content_hash(text) != *content_hash) return Entry();
        // The blob must hold exactly `dim` 4-byte floats. For example, dim 384 needs 1536 bytes,
        // and a zero or negative dim is rejected.
        if (*dim < 1 || bytes->size() % 4 != 0 || static_cast<std::uint64_t>(*dim) != bytes->size() / 4) {
            return Entry();
        }
        Json vector = Json::array();
        for (const float value : decode_embedding_vector(*bytes)) {
            // A single non-finite value drops the whole vector.
            if (!std::isfinite(value)) return Entry();
            vector.push_back(static_cast<double>(value));
        }
        return Entry(std::in_place, tool_key(connection_key, *name), std::move(vector));
    });
    HALVIX_TRY(entries);
    // Entries left out above were collected as nullopt and are removed here.
    std::vector<std::pair<std::string, Json>> valid;
    for (Entry& entry : *entries) {
        if (entry) valid.push_back(std::move(*entry));
    }
    return valid;
}

std::expected<Json, std::string> build_mcp_runtime_projection(Connection& connection,
                                                              std::optional<std::string_view> server_slug) {
    auto selected = select_connections(connection, server_slug);
    HALVIX_TRY(selected);

    // When no connection is selected, the keychain is not asked and the key stays empty.
    std::optional<MasterKey> master_key;
    if (!selected->empty()) {
        auto key = credential_store::get_master_key();
        HALVIX_TRY(key);
        master_key = std::move(*key);
    }

    Json configs = Json::array();
    Json tools = Json::array();
    Json embeddings = Json::object();
    Json policies = Json::object();

    for (const SelectedConnection& row : *selected) {
        const std::string key = connection_key(row.server_slug, row.server_type, row.slug);

        auto credentials = load_mcp_credentials_with_master_key(connection, row.secret_id, row.credentials, master_key);
        HALVIX_TRY(credentials);

        auto allowed = read_allowed_tools(connection, row.connection_id);
        HALVIX_TRY(allowed);

        auto entries = read_runtime_tools(connection, row.connection_id, key);
        HALVIX_TRY(entries);
        for (Json& entry : *entries) tools.push_back(std::move(entry));

        auto vectors = read_runtime_embeddings(connection, row.connection_id, key, kEmbeddingModel,
                                               kEmbeddingTextVersion);
        HALVIX_TRY(vectors);
        // Vectors are keyed by tool key, so an entry with the same key replaces an earlier one.
        for (auto& [name, vector] : *vectors) embeddings[name] = std::move(vector);

        Json policy = Json::object();
        policy["request"] = runtime_redaction_policy(row.request_policy);
        policy["response"] = runtime_redaction_policy(row.response_policy);
        policy["toon"] = row.toon;
        policies[key] = std::move(policy);

        Json config = Json::object();
        config["name"] = key;
        // Both HTTP transports need a URL. OAUTH is reported as BEARER because http_headers sends
        // its token as a bearer header.
        if (row.transport_type == "SSE" || row.transport_type == "STREAMABLE_HTTP") {
            if (!row.url) return std::unexpected(fmt::format(fmt::runtime(kProjectionUrlMissing), key));
            config["transportType"] = row.transport_type;
            config["url"] = *row.url;
            config["authType"] = row.auth_type == "OAUTH" ? std::string("BEARER") : row.auth_type;
            config["headers"] = http_headers(row.auth_type, *credentials);
        } else if (row.transport_type == "STDIO") {
            if (!row.command) return std::unexpected(fmt::format(fmt::runtime(kProjectionCommandMissing), key));
            auto args = parse_args(row.args);
            if (!args) return std::unexpected(fmt::format(fmt::runtime(kProjectionArgsInvalid), key, args.error()));
            config["transportType"] = "STDIO";
            config["command"] = *row.command;
            config["args"] = std::move(*args);
            config["env"] = *credentials;
        } else {
            // Any other transport type fails the whole projection, not just this connection.
            return std::unexpected(
                fmt::format(fmt::runtime(kProjectionUnsupportedTransport), key, row.transport_type));
        }
        config["sensitiveValues"] = sensitive_values(*credentials);
        // allowedTools is written only when at least one tool is allowed.
        if (!allowed->empty()) config["allowedTools"] = std::move(*allowed);
        configs.push_back(std::move(config));
    }

    // With a slug, the flag comes from the first selected row, which belongs to that server.
    // Without a slug, the flag is true whenever any connection is selected, whatever the servers'
    // own flags are.
    const bool dynamic_search =
        server_slug ? (!selected->empty() && selected->front().dynamic_search) : !selected->empty();

    Json projection = Json::object();
    projection["configs"] = std::move(configs);
    projection["tools"] = std::move(tools);
    projection["toolEmbeddings"] = std::move(embeddings);
    projection["dynamicSearch"] = dynamic_search;
    projection["policies"] = std::move(policies);
    return projection;
}

}  // namespace halvix::infrastructure::sqlite
