/*
 * Gives each sign-in test a SQLite database in its own temporary folder and an in-memory
 * credential store that is the default store while the fixture lives. It adds helpers to read and
 * write settings and to read the session token's stored expiry.
 */
#pragma once
// A fresh database file with a credential store in memory, for the sign-in tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test::signin {

class DatabaseFixture {
public:
    // Relies on the order in which members are declared: dir_ exists before the database path is
    // built, and store_ before store_scope_ refers to it. Destruction runs in reverse, so the
    // scope ends before the store does.
    DatabaseFixture() : store_scope_(store_) {
        auto opened = infrastructure::sqlite::DesktopDatabase::open_path(dir_ / "desktop-v2.sqlite3");
        // A constructor cannot return an error, so a failed open throws with its text.
        if (!opened) throw std::runtime_error(opened.error());
        db_ = std::make_shared<infrastructure::sqlite::DesktopDatabase>(std::move(*opened));
    }

    infrastructure::sqlite::DesktopDatabase& db() { return *db_; }
    const std::shared_ptr<infrastructure::sqlite::DesktopDatabase>& shared_db() { return db_; }
    infrastructure::credential_store::MemoryStore& store() { return store_; }

    std::optional<std::string> setting(std::string_view key) {
        auto v = db_->get_setting(key);
        EXPECT_TRUE(v.has_value()) << v.error();
        // A read error is recorded as a test failure and then returns nullopt, just like a missing
        // key.
        return v.has_value() ? *v : std::nullopt;
    }
    void set(std::string_view key, std::string_view value) {
        auto r = db_->set_setting(key, value);
        // ASSERT returns only from set, not from the calling test.
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // The session-token metadata row's expiry (the column as stored), or none.
    std::optional<std::string> token_metadata_expiry() {
        return db_->with_connection([](infrastructure::sqlite::Connection& c) -> std::optional<std::string> {
            // A query error and an empty table both give nullopt.
            auto r = c.query_optional_text("SELECT expires_at FROM auth_token LIMIT 1");
            return r.has_value() ? *r : std::nullopt;
        });
    }

private:
    test_support::ScopedTempDir dir_;
    infrastructure::credential_store::MemoryStore store_;
    infrastructure::credential_store::ScopedDefaultStore store_scope_;
    std::shared_ptr<infrastructure::sqlite::DesktopDatabase> db_;
};

}  // namespace halvix::test::signin
