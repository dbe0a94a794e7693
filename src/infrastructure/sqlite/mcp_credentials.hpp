#pragma once
// The credentials of MCP connections (table mcp_secret). The `credentials` column
// holds "none", an empty JSON object, "pending-secure" or the secure reference
// "secure:mcp:mcp-secret-<row id>" of a JSON object kept in the secure store.
// The OAuth records of MCP connectors (table oauth_client, and the OAuth
// credentials in mcp_secret) are read and written here too. Every operation works
// on a connection whose database lock the caller holds.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/mcp_records.hpp"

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

// The OAuth client registered for the server URL (matched exactly), or none.
std::expected<std::optional<OAuthClientRecord>, std::string> oauth_client(Connection& connection,
                                                                          std::string_view server_url);

// One candidate per secret of OAuth connections with a URL that does not need a
// new sign-in, with its decrypted credentials (the keychain is asked once per
// candidate).
std::expected<std::vector<OAuthRefreshCandidate>, std::string> oauth_refresh_candidates(Connection& connection);
// Whether there is any such candidate (the keychain is not asked).
std::expected<bool, std::string> has_oauth_refresh_candidates(Connection& connection);
// The candidates, decrypted with the data key the caller read (none when the
// keychain has none), so that the keychain is not asked while the caller holds
// the connection's lock.
std::expected<std::vector<OAuthRefreshCandidate>, std::string> oauth_refresh_candidates_with_master_key(
    Connection& connection, const std::optional<MasterKey>& master_key);

// Stores the credentials in the secure store and then points the secret row at
// them, clearing its re-authentication marks (no transaction spans both).
std::expected<void, std::string> replace_oauth_secret(Connection& connection, std::int64_t secret_id,
                                                      const common::json::Json& credentials,
                                                      const common::time::Clock& clock = common::time::system_clock());
// As `replace_oauth_secret`, sealed under a data key the caller read (or made)
// before it took the connection's lock: the keychain is not asked.
std::expected<void, std::string> replace_oauth_secret_with_master_key(
    Connection& connection, std::int64_t secret_id, const common::json::Json& credentials, const MasterKey& key,
    const common::time::Clock& clock = common::time::system_clock());

// Marks the secret as needing a new sign-in, with the time of the failure.
std::expected<void, std::string> mark_oauth_needs_reauth(
    Connection& connection, std::int64_t secret_id, const common::time::Clock& clock = common::time::system_clock());

}  // namespace halvix::infrastructure::sqlite
