/*
 * DatabaseFixture pairs a memory credential store, held by a ScopedDefaultStore for the fixture's
 * lifetime, with a fresh database, and wraps setting reads and writes in gtest checks.
 */
#pragma once
// A fresh database file with a credential store in memory, for the sign-in tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fresh_database.hpp"

namespace halvix::test::signin {

class DatabaseFixture {
public:
    // store_ is declared before store_scope_, so the store is built before the scope receives it
    // and is destroyed only after the scope ends.
    DatabaseFixture() : store_scope_(store_) {}

    infrastructure::sqlite::DesktopDatabase& db() { return fresh_.db(); }
    const std::shared_ptr<infrastructure::sqlite::DesktopDatabase>& shared_db() { return fresh_.shared_db(); }
    infrastructure::credential_store::MemoryStore& store() { return store_; }

    // A failed read records a non-fatal failure and returns none, so only the test result tells it
    // apart from an unset key.
    std::optional<std::string> setting(std::string_view key) {
        auto v = db().get_setting(key);
        EXPECT_TRUE(v.has_value()) << v.error();
        return v.has_value() ? *v : std::nullopt;
    }
    void set(std::string_view key, std::string_view value) {
        auto r = db().set_setting(key, value);
        // ASSERT inside a void helper returns from this helper only; the calling test keeps
        // running.
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // The session-token metadata row's expiry (the column as stored), or none.
    std::optional<std::string> token_metadata_expiry() {
        return db().with_connection([](infrastructure::sqlite::Connection& c) -> std::optional<std::string> {
            // Only the first row is read, and a failed query also gives none.
            auto r = c.query_optional_text("SELECT expires_at FROM auth_token LIMIT 1");
            return r.has_value() ? *r : std::nullopt;
        });
    }

private:
    infrastructure::credential_store::MemoryStore store_;
    infrastructure::credential_store::ScopedDefaultStore store_scope_;
    test_support::FreshDatabase fresh_;
};

}  // namespace halvix::test::signin
