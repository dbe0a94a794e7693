#pragma once
// Records about MCP servers, connections and their tools that the store hands out,
// and the lists it is given by manager sync and the tool-search warm-up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::domain::mcp {

// The OAuth client registered for one MCP server URL (table oauth_client).
struct OAuthClientRecord {
    std::string client_id;
    // The stored secure reference (namespace "oauth-client"), as it is.
    std::optional<std::string> client_secret;
    // The authorisation server's metadata; JSON null when the stored text is not JSON.
    common::json::Json auth_server_metadata;
    std::optional<std::string> protected_resource;
    std::string token_endpoint_auth_method;
};

// OAuth credentials that may need a refresh: one per secret shared by OAuth connections.
struct OAuthRefreshCandidate {
    std::string url;                // the smallest URL of the secret's OAuth connections
    common::json::Json credentials;  // the decrypted object
    std::int64_t secret_id = 0;
};

// One catalog entry's PII effects (stored as given: "OFF", "MASK", "BLOCK", "DETECT_ONLY").
struct ManagerPiiPolicy {
    std::string catalog_id;
    std::string request_effect;
    std::string response_effect;
};

// One catalog entry that is still listed, with its canonical entry when it names one.
struct ManagerCatalogAvailability {
    std::string catalog_id;
    std::optional<std::string> canonical_catalog_id;
};

// The embedding model and the version of the embedding-text rule this system uses.
inline constexpr std::string_view kEmbeddingModel = "text-embedding-3-small";
inline constexpr std::int64_t kEmbeddingTextVersion = 1;

// A tool to embed: its embedding text and that text's content hash.
struct EmbeddingCandidate {
    std::int64_t tool_id = 0;
    std::string embedding_text;
    std::string content_hash;  // SHA-256 of the text, 64 lower-case hexadecimal digits
    friend bool operator==(const EmbeddingCandidate&, const EmbeddingCandidate&) = default;
};

// A vector to keep for a tool, made from the text whose hash is `content_hash`.
struct EmbeddingVector {
    std::int64_t tool_id = 0;
    std::string content_hash;
    std::vector<float> vector;
};

}  // namespace halvix::domain::mcp
