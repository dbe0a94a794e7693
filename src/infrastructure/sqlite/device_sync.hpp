#pragma once
// What device sync remembers between runs: the device registration (table
// desktop_device, row 1), the telemetry tokens' bookkeeping (desktop_device_token;
// the token values are in the secure store under "desktop-device-token" with the
// source as account), the last sync's result (desktop_device_sync, row 1) and the
// settings "deviceSyncSignOutCount" and "deviceSyncReplacedInstallationId".
//
// Every operation works on a connection whose database lock the caller holds and
// runs no transaction of its own: each statement commits by itself. JSON columns
// are handed over as text; the device-sync use cases read and write them.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite::device_sync {

inline constexpr std::string_view kSignOutCountKey = "deviceSyncSignOutCount";
inline constexpr std::string_view kReplacedInstallationIdKey = "deviceSyncReplacedInstallationId";
inline constexpr std::string_view kTokenNamespace = "desktop-device-token";
inline constexpr std::array<std::string_view, 4> kTokenSources = {"claude_code.otel", "codex.otel",
                                                                  "gemini_cli.otel", "copilot.otel"};
inline constexpr std::string_view kInvalidTokenExpiry = "トークンの期限の形が不正です";

// Row 1 of desktop_device_sync, as stored.
struct SyncRow {
    std::string state;
    std::optional<std::string> detail;
    std::optional<std::string> policy_version;
    std::string tools_json = "{}";
    std::string checked_at;
    std::optional<std::string> desktop_json;
    std::optional<std::string> cowork_content_capture_json;
    std::optional<std::string> copilot_policy_json;
    friend bool operator==(const SyncRow&, const SyncRow&) = default;
};

struct DeviceRow {
    std::string installation_id;
    std::optional<std::string> manager_url;
    std::optional<std::string> device_id;
    std::optional<std::string> revoked_at;
    friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// One issued token: source text, token value (secret), expiry as the manager sent it.
struct TokenToSave {
    std::string source;
    std::string token;
    std::string expires_at;
};

// The sync row, or none when there is none.
std::expected<std::optional<SyncRow>, std::string> load_sync_row(Connection& c);
// Upserts row 1 with all eight columns.
std::expected<void, std::string> save_sync_row(Connection& c, const SyncRow& row);
// "DELETE FROM desktop_device_sync".
std::expected<void, std::string> delete_sync_row(Connection& c);

// Creates row 1 with a new installation id when missing; then reads it.
std::expected<DeviceRow, std::string> load_or_create_device(Connection& c,
                                                            const common::time::Clock& clock = common::time::system_clock());
// The organisation name of row 1 (none without a row or value).
std::expected<std::optional<std::string>, std::string> organization_name(Connection& c);
// Deletes the tokens, then empties the registration columns of row 1.
std::expected<void, std::string> forget_registration(Connection& c,
                                                     const common::time::Clock& clock = common::time::system_clock());
// A registration's result, as the manager sent it.
struct Registration {
    std::string manager_url;  // the API base the device registered with
    std::string device_id;
    std::string organization_id;
    std::string organization_name;
    std::string owner_email;
};
// Row 1 takes the registration (registered and updated now, revocation cleared),
// then "deviceSyncReplacedInstallationId" and every token are deleted; the first
// failing statement stops it.
std::expected<void, std::string> save_registration(Connection& c, const Registration& registration,
                                                   const common::time::Clock& clock = common::time::system_clock());
// Keeps the installation id as "deviceSyncReplacedInstallationId", forgets the
// registration, and gives row 1 a new installation id.
std::expected<void, std::string> start_new_installation(Connection& c,
                                                        const common::time::Clock& clock = common::time::system_clock());

// Stores each token (value in the secure store, row upserted) in order; an expiry
// that is not RFC 3339 stops with kInvalidTokenExpiry (earlier tokens stay).
std::expected<void, std::string> save_tokens(Connection& c, const std::vector<TokenToSave>& tokens,
                                             const common::time::Clock& clock = common::time::system_clock());
// As `save_tokens`, sealed under a data key the caller read (or made) before it
// took the connection's lock: the credential store is not asked.
std::expected<void, std::string> save_tokens_with_master_key(
    Connection& c, const std::vector<TokenToSave>& tokens, const MasterKey& key,
    const common::time::Clock& clock = common::time::system_clock());
// The stored token values by source (the four sources, in order; absent ones skipped).
std::expected<std::map<std::string, std::string>, std::string> load_tokens(Connection& c);
// Whether any token value is stored (the credential store is not asked).
std::expected<bool, std::string> has_stored_tokens(Connection& c);
// As `load_tokens`, opened with a data key the caller read before it took the
// connection's lock (none when the keyring has none: a stored value then fails
// with the secure store's "master key" error).
std::expected<std::map<std::string, std::string>, std::string> load_tokens_with_master_key(
    Connection& c, const std::optional<MasterKey>& key);
// Deletes the four secret values, then every token row.
std::expected<void, std::string> delete_tokens(Connection& c);
// Expiry per known source; rows with another source or an unreadable expiry are left out.
std::expected<std::map<std::string, common::time::SystemTime>, std::string> token_expirations(Connection& c);
// The latest issue time; none without rows or when it does not read.
std::expected<std::optional<common::time::SystemTime>, std::string> last_issued_at(Connection& c);

// Whether the tokens must be renewed now: claude_code.otel or codex.otel missing
// or expiring within three days; else the first of `optional_sources` that is
// missing or expiring within three days makes it true unless the last issue was
// less than 600 s ago.
bool needs_rotation(const std::map<std::string, common::time::SystemTime>& expirations,
                    const std::vector<std::string>& optional_sources,
                    const std::optional<common::time::SystemTime>& last_issued, common::time::SystemTime now);

// "deviceSyncSignOutCount" as a signed 64-bit number (absent or unreadable: 0).
std::expected<std::int64_t, std::string> sign_out_count(Connection& c);
// Stores the count plus one; refuses to go past the largest count.
std::expected<std::int64_t, std::string> increment_sign_out_count(Connection& c);
std::expected<std::optional<std::string>, std::string> load_setting(Connection& c, std::string_view key);

}  // namespace halvix::infrastructure::sqlite::device_sync
