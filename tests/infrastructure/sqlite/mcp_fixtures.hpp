/*
 * A gtest fixture whose in-memory key store becomes the default store before the database is
 * created, because the members are built in declaration order and destroyed in reverse. The row
 * structs give defaults for every column a test leaves alone. Each add_ helper inserts one row
 * with fixed 't0' timestamps and returns its rowid, so tests chain them: secret and server ids
 * feed a ConnectionRow, and a connection id feeds a ToolRow. CountingStore wraps any store so a
 * test can count how many secret reads reach it.
 */
#pragma once
// A fresh database with MCP servers, connections, secrets and tools written the way
// a catalog install would, and the data key kept in memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "infrastructure/sqlite/mcp_credentials.hpp"
#include "support/fresh_database.hpp"

namespace halvix::infrastructure::sqlite::testing {

// The slug is bound as both name and slug by add_server, so one field sets both columns.
struct ServerRow {
    std::string slug;
    std::string server_type = "OFFICIAL";
    int is_enabled = 1;
    int dynamic_search_enabled = 0;
    int display_order = 0;
    std::string request_policy = "OFF";
    std::string response_policy = "OFF";
    int toon = 0;
};

// server_id and secret_id default to 0; tests set them to ids returned by add_server and
// add_secret. The slug also fills the name column.
struct ConnectionRow {
    std::int64_t server_id = 0;
    std::int64_t secret_id = 0;
    std::string slug;
    std::string transport_type = "STREAMABLE_HTTP";
    std::optional<std::string> command = std::nullopt;
    std::string args = "[]";
    std::optional<std::string> url = "https://mcp.example.com/mcp";
    std::string auth_type = "NONE";
    int is_enabled = 1;
    int display_order = 0;
    std::optional<std::string> catalog_id = std::nullopt;
    std::optional<std::string> canonical_catalog_id = std::nullopt;
    int distribution_allowed = 1;
};

struct ToolRow {
    std::int64_t connection_id = 0;
    std::string name;
    std::string description;
    std::string input_schema = "{}";
    std::optional<std::string> custom_name = std::nullopt;
    std::optional<std::string> custom_description = std::nullopt;
    int is_allowed = 1;
};

// Passes everything on to another store and counts the reads of items.
class CountingStore final : public credential_store::Store {
public:
    // Holds the wrapped store by reference, so that store must outlive this one.
    explicit CountingStore(credential_store::Store& inner) : inner_(inner) {}
    [[nodiscard]] credential_store::BackendKind kind() const override { return inner_.kind(); }
    [[nodiscard]] const std::string& service() const override { return inner_.service(); }
    // Errors from the wrapped store come back unchanged through HALVIX_TRY. A successful entry is
    // wrapped so that it shares this store's counter.
    std::expected<std::unique_ptr<credential_store::Entry>, std::string> entry(std::string_view account) override {
        auto inner = inner_.entry(account);
        HALVIX_TRY(inner);
        return std::make_unique<CountingEntry>(std::move(*inner), reads_);
    }
    // The total of get_password calls across every entry this store has handed out.
    [[nodiscard]] int reads() const { return reads_; }

private:
    // Keeps a reference to the owning store's counter, so an entry must not outlive the
    // CountingStore that made it.
    class CountingEntry final : public credential_store::Entry {
    public:
        CountingEntry(std::unique_ptr<credential_store::Entry> inner, int& reads)
            : inner_(std::move(inner)), reads_(reads) {}
        // The count goes up before delegating, so failed or empty reads are counted too.
        std::expected<std::optional<SecretString>, std::string> get_password() override {
            ++reads_;
            return inner_->get_password();
        }
        std::expected<void, std::string> set_password(std::string_view password) override {
            return inner_->set_password(password);
        }
        // Not counted, even though it returns the stored secret.
        std::expected<SecretString, std::string> create_password_if_absent(std::string_view password) override {
            return inner_->create_password_if_absent(password);
        }

    private:
        std::unique_ptr<credential_store::Entry> inner_;
        int& reads_;
    };

    credential_store::Store& inner_;
    int reads_ = 0;
};

class McpDatabaseTest : public ::testing::Test {
protected:
    DesktopDatabase& db() { return fresh_.db(); }

    // The SQL may hold several statements, as in drop_seed.
    void run(const std::string& sql) {
        db().with_connection([&](Connection& c) { exec(c, sql); });
    }
    std::int64_t integer(const std::string& sql) {
        return db().with_connection([&](Connection& c) { return query_int(c, sql); });
    }
    std::string text(const std::string& sql) {
        return db().with_connection([&](Connection& c) { return query_text(c, sql); });
    }

    // Removes the seeded server so that a test sees only its own rows.
    void drop_seed() { run("DELETE FROM mcp_connection; DELETE FROM mcp_server; DELETE FROM mcp_secret;"); }

    // The credentials text is stored verbatim, with no secure-store reference.
    std::int64_t add_secret(const std::string& credentials, int needs_reauth = 0) {
        return insert(
            "INSERT INTO mcp_secret(credentials,needs_reauth,created_at,updated_at) VALUES(?1,?2,'t0','t0')",
            credentials, needs_reauth);
    }

    // A secret row whose credentials object is kept in the secure store.
    std::int64_t add_stored_secret(const common::json::Json& credentials, int needs_reauth = 0) {
        // A placeholder row is inserted first because the secure-store account name is built from
        // the row id. The reference returned by put_secret then replaces the placeholder. An
        // ASSERT inside the lambda leaves only the lambda, so the id is still returned after a
        // failed assertion.
        const std::int64_t id = add_secret("pending-secure", needs_reauth);
        db().with_connection([&](Connection& c) {
            auto reference = secure_store::put_secret(c, kMcpSecretNamespace, mcp_secret_account(id),
                                                      common::json::dump_compact(credentials));
            ASSERT_TRUE(reference) << reference.error();
            auto updated = c.execute("UPDATE mcp_secret SET credentials=?1 WHERE id=?2", *reference, id);
            ASSERT_TRUE(updated) << updated.error();
        });
        return id;
    }

    std::int64_t add_server(const ServerRow& s) {
        return insert(
            "INSERT INTO mcp_server(name,slug,server_type,is_enabled,dynamic_search_enabled,display_order,"
            "request_redaction_policy,response_redaction_policy,toon_conversion_enabled,created_at,updated_at) "
            "VALUES(?1,?1,?2,?3,?4,?5,?6,?7,?8,'t0','t0')",
            s.slug, s.server_type, s.is_enabled, s.dynamic_search_enabled, s.display_order, s.request_policy,
            s.response_policy, s.toon);
    }

    // The catalog fields go into the manager_-prefixed columns, and the slug is bound as both name
    // and slug.
    std::int64_t add_connection(const ConnectionRow& c) {
        return insert(
            "INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,command,args,url,auth_type,"
            "is_enabled,display_order,manager_catalog_id,manager_canonical_catalog_id,"
            "manager_distribution_allowed,created_at,updated_at) "
            "VALUES(?1,?2,?3,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'t0','t0')",
            c.server_id, c.secret_id, c.slug, c.transport_type, c.command, c.args, c.url, c.auth_type,
            c.is_enabled, c.display_order, c.catalog_id, c.canonical_catalog_id, c.distribution_allowed);
    }

    std::int64_t add_tool(const ToolRow& t) {
        return insert(
            "INSERT INTO mcp_tool(connection_id,name,description,input_schema,custom_name,custom_description,"
            "is_allowed,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,'t0','t0')",
            t.connection_id, t.name, t.description, t.input_schema, t.custom_name, t.custom_description,
            t.is_allowed);
    }

    // Shared by every add_ helper. A failed insert is reported with its SQL text through EXPECT,
    // so the test keeps running and the helper still returns last_insert_rowid.
    template <typename... Args>
    std::int64_t insert(const std::string& sql, const Args&... args) {
        return db().with_connection([&](Connection& c) -> std::int64_t {
            auto done = c.execute(sql, args...);
            // The ternary calls error() only when the result holds an error.
            EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error());
            return c.last_insert_rowid();
        });
    }

    // Must stay declared before scoped_keys_ and fresh_, so the store exists before it becomes the
    // default and before the database opens.
    credential_store::MemoryStore keys_;
    credential_store::ScopedDefaultStore scoped_keys_{keys_};
    test_support::FreshDatabase fresh_;
};

}  // namespace halvix::infrastructure::sqlite::testing
