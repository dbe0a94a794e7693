#pragma once
// The runtime projection: the JSON object that tells the sidecar which
// connections to serve, how to reach them and with which credentials, which tools
// may be called, the tools' descriptions and cached embeddings, whether dynamic tool
// search is on, and each connection's PII policy. The functions here run on a
// connection whose database lock the caller holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {

inline constexpr std::string_view kProjectionUrlMissing = "{}: URLが未設定です";
inline constexpr std::string_view kProjectionCommandMissing = "{}: STDIO commandが未設定です";
inline constexpr std::string_view kProjectionArgsInvalid = "{}: argsが不正です: {}";
inline constexpr std::string_view kProjectionUnsupportedTransport = "{}: 未対応のtransportTypeです: {}";

// The name of a connection in the projection and in audit events: the connection
// slug alone when the server is "OFFICIAL" and has the same slug, else
// "<server slug>-<connection slug>".
std::string connection_key(std::string_view server_slug, std::string_view server_type,
                           std::string_view connection_slug);

// "<connection key>__<tool name>".
std::string tool_key(std::string_view connection_key, std::string_view tool_name);

// A stored redaction policy as the child reads it: "mask", "block", "detect-only",
// and "off" for anything else.
std::string_view runtime_redaction_policy(std::string_view stored);

// Names of the connection's allowed tools by ascending id.
std::expected<std::vector<std::string>, std::string> read_allowed_tools(Connection& connection,
                                                                        std::int64_t connection_id);

// The "tools" entries of the connection's allowed tools by ascending id.
std::expected<std::vector<common::json::Json>, std::string> read_runtime_tools(Connection& connection,
                                                                               std::int64_t connection_id,
                                                                               std::string_view connection_key);

// (tool key, vector) of the allowed tools whose cached vector for the model and
// text version is still valid: made from the tool's current embedding text, at
// least one element, 4 bytes per element, every element finite.
std::expected<std::vector<std::pair<std::string, common::json::Json>>, std::string> read_runtime_embeddings(
    Connection& connection, std::int64_t connection_id, std::string_view connection_key, std::string_view model_id,
    std::int64_t text_version);

// The projection built on a connection the caller holds. The server slug is only
// ever a bound parameter. The master key is read from the credential store once,
// and only when a connection is selected.
std::expected<common::json::Json, std::string> build_mcp_runtime_projection(
    Connection& connection, std::optional<std::string_view> server_slug);

}  // namespace halvix::infrastructure::sqlite
