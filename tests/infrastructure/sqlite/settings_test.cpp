/*
 * Tests the settings store, installation id and auth token metadata of DesktopDatabase on a fresh
 * database file. The fixture's count runs one scalar query through with_connection to inspect
 * tables directly. The tests cover round trips and free functions on a held lock matching the
 * handle methods. They also cover SQLite errors returned as text, one installation id agreed by
 * handles racing on first use, and the single-row auth_token table.
 */
#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/fixtures.hpp"
#include "support/fresh_database.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using namespace testing;
using test_support::ScopedTempDir;

class SettingsTest : public ::testing::Test {
protected:
    DesktopDatabase& db() { return fresh_.db(); }
    std::int64_t count(const std::string& sql) {
        return db().with_connection([&](Connection& c) { return query_int(c, sql); });
    }

    test_support::FreshDatabase fresh_;
};

// A key never written reads as nullopt, distinct from a stored empty string. Writing an existing
// key replaces its value instead of adding a row.
TEST_F(SettingsTest, RoundTrip) {
    EXPECT_EQ(*db().get_setting("neverWritten"), std::nullopt);
    ASSERT_TRUE(db().set_setting("empty", ""));
    EXPECT_EQ(*db().get_setting("empty"), std::optional<std::string>(""));
    ASSERT_TRUE(db().set_setting("k", "first"));
    ASSERT_TRUE(db().set_setting("k", "second 日本語"));
    EXPECT_EQ(*db().get_setting("k"), std::optional<std::string>("second 日本語"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting WHERE key='k'"), 1);
    // Keys are data, never SQL.
    ASSERT_TRUE(db().set_setting("x'); DROP TABLE app_setting; --", "v"));
    EXPECT_EQ(*db().get_setting("x'); DROP TABLE app_setting; --"), std::optional<std::string>("v"));
    ASSERT_TRUE(db().delete_setting("k"));
    EXPECT_EQ(*db().get_setting("k"), std::nullopt);
    // Deleting a key that is already gone still succeeds and leaves the row count unchanged.
    const std::int64_t rows = count("SELECT COUNT(*) FROM app_setting");
    ASSERT_TRUE(db().delete_setting("k"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_setting"), rows);
}

// lock() holds the connection, and the free functions take it directly while giving the same
// results as the handle methods.
TEST_F(SettingsTest, FunctionsOnAHeldConnectionMatchTheHandle) {
    auto locked = db().lock();
    ASSERT_TRUE(set_setting(*locked, "a", "1"));
    EXPECT_EQ(*get_setting(*locked, "a"), std::optional<std::string>("1"));
    ASSERT_TRUE(delete_setting(*locked, "a"));
    EXPECT_EQ(*get_setting(*locked, "a"), std::nullopt);
}

TEST_F(SettingsTest, StatementErrorsAreReturned) {
    // With the table dropped, each call returns SQLite's message, installation_id included, since
    // it is read from the same table.
    db().with_connection([](Connection& c) { exec(c, "DROP TABLE app_setting"); });
    auto got = db().get_setting("a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no such table: app_setting");
    EXPECT_EQ(db().set_setting("a", "b").error(), "no such table: app_setting");
    EXPECT_EQ(db().delete_setting("a").error(), "no such table: app_setting");
    EXPECT_EQ(db().installation_id().error(), "no such table: app_setting");
}

// The first call makes 32 lowercase hex characters and stores them under "installationId"; later
// calls return the stored value.
TEST_F(SettingsTest, InstallationIdIsMadeOnceAndKept) {
    auto first = db().installation_id();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{32}"))) << *first;
    EXPECT_EQ(*db().installation_id(), *first);
    EXPECT_EQ(*db().get_setting("installationId"), std::optional<std::string>(*first));

    // Whatever is stored is returned as is, without being checked or replaced.
    ASSERT_TRUE(db().set_setting("installationId", "Not-Hex"));
    EXPECT_EQ(*db().installation_id(), "Not-Hex");
}

// Four handles on one file wait at the latch so that their first installation_id calls overlap.
// All must return the same id, so two handles must never end up storing different values. Errors
// are kept as text so that a failure shows in the comparison.
TEST(InstallationId, HandlesRacingOnFirstUseAgreeOnOneValue) {
    ScopedTempDir dir;
    const fs::path file = dir / "desktop-v2.sqlite3";
    constexpr int kHandles = 4;
    std::vector<DesktopDatabase> handles;
    for (int i = 0; i < kHandles; ++i) handles.push_back(std::move(*DesktopDatabase::open_path(file)));
    std::vector<std::string> ids(kHandles);
    std::latch start(kHandles);
    {
        // The jthreads join when this block ends, so every id is written before the checks.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kHandles; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                auto id = handles[static_cast<std::size_t>(i)].installation_id();
                ids[static_cast<std::size_t>(i)] = id ? *id : "error: " + id.error();
            });
        }
    }
    for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(ids[0].size(), 32u);
}

// Each replace leaves exactly one row. expires_at holds the Unix seconds in UTC with a +00:00
// offset, negative seconds included. The access token column holds a secure reference, the other
// two token columns read "-" through IFNULL, and created and updated times are equal.
TEST_F(SettingsTest, AuthTokenMetadataKeepsOneRow) {
    struct Case {
        std::int64_t seconds;
        const char* stored;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {-1, "1969-12-31T23:59:59+00:00"},
        {1'767'225'600, "2026-01-01T00:00:00+00:00"},
        {951'782'400, "2000-02-29T00:00:00+00:00"},
        {253'402'300'799, "9999-12-31T23:59:59+00:00"},
    };
    for (const Case& test_case : cases) {
        ASSERT_TRUE(db().replace_auth_token_metadata(test_case.seconds));
        EXPECT_EQ(count("SELECT COUNT(*) FROM auth_token"), 1);
        db().with_connection([&](Connection& c) {
            EXPECT_EQ(query_text(c, "SELECT expires_at FROM auth_token"), test_case.stored);
            EXPECT_EQ(query_text(c, "SELECT access_token||IFNULL(refresh_token,'-')||IFNULL(id_token,'-') "
                                    "FROM auth_token"),
                      "secure:auth:oidc-tokens--");
            EXPECT_EQ(query_int(c, "SELECT created_at = updated_at FROM auth_token"), 1);
        });
    }

    // Seconds outside the range the stored format can hold, up to the int64 extremes, fail with
    // one message and leave the last row untouched.
    for (std::int64_t unrepresentable : {std::int64_t{253'402'300'800}, std::int64_t{-62'167'219'201},
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min()}) {
        auto result = db().replace_auth_token_metadata(unrepresentable);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "invalid token expiration");
    }
    db().with_connection([](Connection& c) {
        EXPECT_EQ(query_text(c, "SELECT expires_at FROM auth_token"), "9999-12-31T23:59:59+00:00");
    });

    // Clearing removes the row, and a second clear on the empty table still succeeds.
    ASSERT_TRUE(db().clear_auth_token_metadata());
    EXPECT_EQ(count("SELECT COUNT(*) FROM auth_token"), 0);
    ASSERT_TRUE(db().clear_auth_token_metadata());
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
