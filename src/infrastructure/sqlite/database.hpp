#pragma once
// The desktop database: where the file lives, how it is opened (backup, migration,
// seed), and the shared handle with its settings and session-token operations.
// Each group of tables has a store module of its own beside this one (audit.hpp,
// mcp_credentials.hpp, manager_policies.hpp, embedding_cache.hpp,
// runtime_projection.hpp, tool_config_ownership.hpp, device_sync.hpp), whose
// operations work on a connection whose lock the caller holds.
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
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infrastructure/sqlite/connection.hpp"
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

// The audit source installation identifier (setting "installationId"), created on
// first use, on a connection whose lock the caller holds.
std::expected<std::string, std::string> installation_id(Connection& connection);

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
