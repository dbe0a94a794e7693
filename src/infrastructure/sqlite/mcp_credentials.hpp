#pragma once
// The credentials of MCP connections (table mcp_secret). The `credentials` column
// holds "none", an empty JSON object, "pending-secure" or the secure reference
// "secure:mcp:mcp-secret-<row id>" of a JSON object kept in the secure store.
// The OAuth operations on the shared handle are members of `DesktopDatabase`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {

inline constexpr std::string_view kMcpSecretNamespace = "mcp";
inline constexpr std::string_view kMcpSecretAccountPrefix = "mcp-secret-";

inline constexpr std::string_view kCredentialsPending = "資格情報が未確定の状態です";
inline constexpr std::string_view kCredentialsSecretMissing = "暗号化SQLiteに保存済み資格情報がありません";
inline constexpr std::string_view kCredentialsUnreadable = "保存済み資格情報が不正です: {}";
inline constexpr std::string_view kCredentialsNotObject = "保存済み資格情報がオブジェクトではありません";

// "mcp-secret-<id>".
std::string mcp_secret_account(std::int64_t secret_id);

// The one reader of the `credentials` column: the credentials of secret row
// `secret_id` as a JSON object (empty for "none" and an empty object), decrypted
// with `master_key` when they are kept in the secure store. Runs on a connection
// whose lock the caller holds; the caller reads the master key (none when the
// keychain has none).
std::expected<common::json::Json, std::string> load_mcp_credentials_with_master_key(
    Connection& connection, std::int64_t secret_id, std::string_view stored,
    const std::optional<MasterKey>& master_key);

}  // namespace halvix::infrastructure::sqlite
