#pragma once
// The desktop database: where the file lives, how it is opened (backup, migration,
// seed), and the shared handle with its settings and session-token operations.
//
// Locking: a `DesktopDatabase` owns one connection behind one mutex. Its own
// operations take the mutex for their whole duration; the mutex is not re-entrant,
// so never call a `DesktopDatabase` operation while holding `lock()` on the same
// handle. Other modules that need several statements in one piece take the lock
// themselves and work on the connection:
//
//     auto locked = db.lock();
//     Connection& c = locked.connection();
//     auto r = in_transaction(c, [&](Connection& tx) -> std::expected<void, std::string> {
//         if (auto n = tx.execute("DELETE FROM t WHERE id=?1", id); !n) return std::unexpected(n.error());
//         return set_setting(tx, "key", "value");
//     });
//
// or, for one piece of work, `db.with_connection([&](Connection& c) { ... })`.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/mcp_records.hpp"
#include "infrastructure/sqlite/migrations.hpp"

namespace halvix::infrastructure::sqlite {

// HALVIX_DESKTOP_NEXT_DB when set, not empty and valid UTF-8, else the data folder's
// Halvix/desktop-v2.sqlite3. Creates nothing.
std::expected<fs::path, std::string> database_path();

// Copies the connection's main database into backups/ beside `database_path`,
// named "desktop-v{old}-before-v11-{unix ms}.sqlite3", and checks the copy.
std::expected<void, std::string> backup_before_migration(Connection& connection, const fs::path& database_path,
                                                         std::int64_t old_version);

// Seeds the built-in MCP server unless the marker setting says it was seeded.
std::expected<void, std::string> seed_context7_once(Connection& connection);

// The seeded server's endpoint.
inline constexpr std::string_view kContext7Url = "https://mcp.context7.com/mcp";

// Settings on a connection whose lock the caller holds.
std::expected<std::optional<std::string>, std::string> get_setting(Connection& connection, std::string_view key);
std::expected<void, std::string> set_setting(Connection& connection, std::string_view key, std::string_view value);
std::expected<void, std::string> delete_setting(Connection& connection, std::string_view key);

class DesktopDatabase {
public:
    // Exclusive use of the handle's connection while this object lives.
    class Locked {
    public:
        Connection& connection() { return *connection_; }
        Connection* operator->() { return connection_; }
        Connection& operator*() { return *connection_; }

    private:
        friend class DesktopDatabase;
        Locked(std::mutex& mutex, Connection& connection) : lock_(mutex), connection_(&connection) {}
        std::unique_lock<std::mutex> lock_;
        Connection* connection_;
    };

    // Creates the folder and file when missing, refuses a newer schema, backs up an
    // older non-empty file, switches to WAL, migrates to version 11 and seeds.
    static std::expected<DesktopDatabase, std::string> open_path(const fs::path& path);

    // The "activeProfile" setting of an existing database, read without migrating or
    // creating anything; every failure gives none.
    static std::optional<std::string> peek_active_profile();
    static std::optional<std::string> peek_active_profile_at(const fs::path& path);

    DesktopDatabase(DesktopDatabase&&) noexcept = default;
    DesktopDatabase& operator=(DesktopDatabase&&) noexcept = default;
    DesktopDatabase(const DesktopDatabase&) = delete;
    DesktopDatabase& operator=(const DesktopDatabase&) = delete;
    ~DesktopDatabase() = default;

    // Blocks until the handle's lock is free.
    [[nodiscard]] Locked lock();

    template <typename F>
    decltype(auto) with_connection(F&& fn) {
        Locked locked = lock();
        return std::invoke(std::forward<F>(fn), locked.connection());
    }

    std::expected<std::optional<std::string>, std::string> get_setting(std::string_view key);
    std::expected<void, std::string> set_setting(std::string_view key, std::string_view value);
    std::expected<void, std::string> delete_setting(std::string_view key);

    // The audit source installation identifier (setting "installationId"), created
    // on first use.
    std::expected<std::string, std::string> installation_id();

    // Records that a session exists and when its access token expires (Unix seconds).
    std::expected<void, std::string> replace_auth_token_metadata(std::int64_t expires_at_unix_seconds);
    std::expected<void, std::string> clear_auth_token_metadata();

    // Audit events (audit.hpp, audit.cpp).
    // Stores one event reported by the MCP child: true when stored, false when
    // dropped (no matching MCP connection), or the refusal text.
    std::expected<bool, std::string> record_proxy_audit(
        const common::json::Json& event, const common::time::Clock& clock = common::time::system_clock());
    std::expected<std::optional<AuditOwner>, std::string> current_audit_owner();
    // The owner's PENDING and FAILED rows below the retry limit not tried since
    // `since`, oldest first, at most `limit` (clamped to 1 ... 100), as the
    // upload's request body. Changes nothing.
    std::expected<AuditSyncBatch, std::string> pending_audit_sync_batch_since(
        const AuditOwner& owner, std::int64_t limit, std::optional<std::string_view> since);
    std::expected<void, std::string> finish_audit_sync(
        std::span<const std::int64_t> ids, AuditSyncOutcome outcome,
        const common::time::Clock& clock = common::time::system_clock());
    // For a batch the manager accepted: the sent rows named in `rejected` get
    // Rejected, the other sent rows Synced, all in one transaction.
    std::expected<void, std::string> finish_audit_sync_with_rejections(
        std::span<const std::int64_t> sent, std::span<const std::int64_t> rejected,
        const common::time::Clock& clock = common::time::system_clock());
    // Deletes every unsent row not stamped with the signed-in owner (rows without
    // an owner included); nothing without an owner. Returns the number deleted.
    std::expected<std::int64_t, std::string> discard_unsent_audit_of_other_owners();

    // MCP connectors' OAuth records (mcp_credentials.cpp). The server URL is matched
    // exactly. Candidates carry decrypted credentials; replacing stores the secret
    // first and then points the row at it (no transaction spans both).
    std::expected<std::optional<OAuthClientRecord>, std::string> oauth_client(std::string_view server_url);
    std::expected<std::vector<OAuthRefreshCandidate>, std::string> oauth_refresh_candidates();
    std::expected<void, std::string> replace_oauth_secret(
        std::int64_t secret_id, const common::json::Json& credentials,
        const common::time::Clock& clock = common::time::system_clock());
    std::expected<void, std::string> mark_oauth_needs_reauth(
        std::int64_t secret_id, const common::time::Clock& clock = common::time::system_clock());

    // The manager's PII policies and catalog availability (manager_policies.cpp).
    // Each returns its count of updates; see there for what counts.
    std::expected<std::size_t, std::string> apply_manager_pii_policies(
        std::span<const ManagerPiiPolicy> policies, const common::time::Clock& clock = common::time::system_clock());
    std::expected<std::size_t, std::string> apply_manager_catalog_availability(
        std::span<const ManagerCatalogAvailability> entries);
    // Enabled servers with dynamic tool search, ascending.
    std::expected<std::vector<std::int64_t>, std::string> dynamic_search_server_ids();

    // The tool-embedding cache (embedding_cache.cpp).
    std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_candidates(std::int64_t server_id);
    std::expected<std::vector<EmbeddingCandidate>, std::string> embedding_cache_misses(
        std::int64_t server_id, std::string_view model_id, std::int64_t text_version);
    // Upserts every vector and drops the rows of any other model or text version, in
    // one transaction.
    std::expected<void, std::string> store_embedding_vectors(
        std::string_view model_id, std::int64_t text_version, std::span<const EmbeddingVector> vectors,
        const common::time::Clock& clock = common::time::system_clock());

    // The runtime projection for the MCP child, for every server or the one with
    // `server_slug` (runtime_projection.cpp).
    std::expected<common::json::Json, std::string> mcp_runtime_projection(
        std::optional<std::string_view> server_slug);

private:
    struct State {
        explicit State(Connection c) : connection(std::move(c)) {}
        std::mutex mutex;
        Connection connection;
    };
    explicit DesktopDatabase(Connection connection) : state_(std::make_unique<State>(std::move(connection))) {}
    std::unique_ptr<State> state_;
};

}  // namespace halvix::infrastructure::sqlite
