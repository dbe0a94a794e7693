#pragma once
// MCP server lists in the AI clients' own configuration files.
//
// Each supported client keeps its MCP servers in one file below the user's home
// folder, under a key of its own, as JSON, JSON with comments (JSONC) or TOML.
// This module knows those places (the client table), reads such a file as one
// JSON object, and applies a change to the MCP list: entries added or replaced,
// others removed, every other setting kept. JSONC files keep their comments and
// layout outside the list; TOML files keep everything outside the changed server
// tables. The file is backed up before it is replaced atomically.
//
// The self-test `run_config_smoke` exercises all of it on fixture files in a
// throw-away folder below the system's temporary folder.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace halvix::application::tool_config::ai_client {

namespace fs = std::filesystem;

enum class ConfigFormat {
    Json,
    Jsonc,  // JSON that may hold comments and trailing commas
    Toml,
};

using common::json::Json;

struct ClientConfig {
    fs::path path;
    std::string mcp_key;
    ConfigFormat format = ConfigFormat::Json;
};

struct ConfigRead {
    Json root = Json::object();  // always an object
    bool existed = false;        // the file was found
    std::string text;            // the file's text; empty when it was not found
};

struct WriteResult {
    std::string path;
    std::optional<std::string> backup;
    std::size_t added = 0;
    std::size_t replaced = 0;
    std::size_t removed = 0;
};

inline constexpr std::string_view kUnsupportedClient = "現在のOSまたはAIクライアントはサポートされていません";

// The client's file below `home`, its MCP key and its format; identifiers are
// compared exactly. Unknown identifiers give kUnsupportedClient.
std::expected<ClientConfig, std::string> resolve_with_roots(std::string_view client_id, const fs::path& home);

// Reads the file as one JSON object. An absent file reads as an empty object
// with `existed` false; a file that is empty or only white space as an empty
// object with `existed` true.
std::expected<ConfigRead, std::string> read_config(const ClientConfig& config);

// The text with every comment and every trailing comma (one followed only by
// white space up to "]" or "}") replaced by spaces; line feeds inside block
// comments stay. The result has the input's length, so byte offsets carry over.
std::string sanitize_jsonc(std::string_view text);

// Applies `request` ({"clientId": text, "entries": {slug: entry},
// "removeSlugs": [slug, ...]}) to the client's file. A request that fails its
// checks touches no file. An existing file is backed up first.
std::expected<WriteResult, std::string> write_mcp_config(const ClientConfig& config, const Json& request);

// Puts `list`, rendered as pretty JSON, in place of the value of the root
// object's member `key` in a JSONC text, or adds the member before the root
// object's closing brace. Only members of the root object count: the same name
// as a string value, inside a nested object or inside a comment is not matched.
// Everything outside the replaced value stays byte for byte.
std::expected<std::string, std::string> replace_jsonc_root_value(std::string_view old_text, std::string_view key,
                                                                 const Json& list);

// The self-test: {"isolated":true,"verifiedClients":[...],"verifiedCount":N},
// or the first error. Leaves nothing behind in the temporary folder.
std::expected<Json, std::string> run_config_smoke();

}  // namespace halvix::application::tool_config::ai_client
