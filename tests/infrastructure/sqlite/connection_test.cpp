#include "infrastructure/sqlite/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

using test_support::ScopedTempDir;

// EXPECT is used instead of ASSERT because gtest's ASSERT macros can only return from functions
// returning void.
Connection memory_db() {
    auto c = Connection::open_in_memory();
    EXPECT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(c->execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT, num REAL, data BLOB)"));
    // The connection is moved out of the expected, so the caller owns it outright.
    return std::move(*c);
}

// The arrow reaches the optional inside the expected, and value_or(-1) makes a missing row show as
// -1 instead of passing for a count of 0.
std::int64_t count_rows(Connection& c) { return c.query_optional_int64("SELECT COUNT(*) FROM t")->value_or(-1); }

TEST(Connection, BindsEveryKindAndReadsItBack) {
    Connection c = memory_db();
    const std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    // Positional parameters ?1 to ?4 take an int, a std::string with non-ASCII UTF-8, a double and
    // a BlobRef over a byte vector. The result holds the number of changed rows, checked as 1
    // below.
    auto inserted = c.execute("INSERT INTO t(id, txt, num, data) VALUES(?1, ?2, ?3, ?4)", 7, std::string("héllo"),
                              2.5, BlobRef(bytes));
    ASSERT_TRUE(inserted) << inserted.error();
    EXPECT_EQ(*inserted, 1);
    // This row tries the empty forms. An empty optional and nullptr both bind NULL. A BlobRef over
    // an empty string_view binds a zero-length blob, which the read-back tells apart from NULL.
    ASSERT_TRUE(c.execute("INSERT INTO t(id, txt, num, data) VALUES(?1, ?2, ?3, ?4)", std::int64_t{8},
                          std::optional<std::string>(), nullptr, BlobRef(std::string_view())));
    // An empty std::string_view binds empty text, not NULL, as the third row's read-back shows.
    ASSERT_TRUE(c.execute("INSERT INTO t(id, txt) VALUES(?1, ?2)", 9, std::string_view()));

    auto stmt = c.prepare("SELECT id, txt, num, data FROM t ORDER BY id");
    ASSERT_TRUE(stmt);
    // step yields an expected<bool>: true while a row is ready, false once the rows run out.
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_int64(0), 7);
    EXPECT_EQ(stmt->column_text(1), "héllo");
    EXPECT_DOUBLE_EQ(stmt->column_double(2), 2.5);
    // The blob comes back byte for byte, including the zero and 255 bytes at its ends.
    EXPECT_EQ(stmt->column_blob(3), bytes);
    EXPECT_EQ(stmt->column_type(3), ColumnType::Blob);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_optional_text(1), std::nullopt);
    EXPECT_TRUE(stmt->is_null(2));
    EXPECT_EQ(stmt->column_type(3), ColumnType::Blob);  // empty blob, not NULL
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_optional_text(1), std::optional<std::string>(""));  // empty text, not NULL
    EXPECT_FALSE(*stmt->step());
}

// Each message is SQLite's own text with nothing added, so callers can match on it exactly.
TEST(Connection, ErrorsCarrySqliteMessages) {
    Connection c = memory_db();
    auto missing = c.execute("INSERT INTO nowhere VALUES(1)");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such table: nowhere");
    ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(1)"));
    auto duplicate = c.execute("INSERT INTO t(id) VALUES(1)");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.id");
    // The second statement of the batch fails to prepare, and the message names the bad token.
    auto batch = c.execute_batch("SELECT 1; SELEC 2;");
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "near \"SELEC\": syntax error");
    // Binding two values to a statement with one parameter fails at bind time with SQLite's range
    // error; the extra value is not ignored.
    auto range = c.execute("SELECT ?1", 1, 2);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), "column index out of range");
}

TEST(Connection, OpensWithForeignKeysAndBusyTimeout) {
    ScopedTempDir dir;
    auto c = Connection::open(dir / "f.sqlite3");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->query_optional_int64("PRAGMA foreign_keys")->value_or(-1), 1);
    EXPECT_EQ(c->query_optional_int64("PRAGMA busy_timeout")->value_or(-1), kBusyTimeoutMs);
    ASSERT_TRUE(c->execute_batch(
        "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE ch(p INTEGER REFERENCES p(id));"));
    // Parent id 5 does not exist, so with foreign_keys on the insert is refused.
    auto orphan = c->execute("INSERT INTO ch(p) VALUES(5)");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

    // The read-only opener reaches the same file but rejects writes. For a missing path it fails
    // without creating the file.
    auto ro = Connection::open_read_only(dir / "f.sqlite3");
    ASSERT_TRUE(ro);
    EXPECT_FALSE(ro->execute_batch("CREATE TABLE x(a)"));
    EXPECT_FALSE(Connection::open_read_only(dir / "missing.sqlite3"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.sqlite3"));
}

TEST(Transaction, CommitsOrRollsBack) {
    Connection c = memory_db();
    {
        // Immediate opens the transaction at once, and in_transaction reports true until commit.
        auto tx = Transaction::begin(c, TransactionKind::Immediate);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(c.in_transaction());
        ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(1)"));
        ASSERT_TRUE(tx->commit());
    }
    {
        // Default kind. The Transaction leaves scope without commit and is rolled back, so row 2
        // is gone and one row remains.
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(2)"));
        // dropped without commit
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(count_rows(c), 1);

    // The callback runs inside a transaction. Its failed expected rolls back everything, including
    // the insert of id 3 that succeeded, so the count stays 1.
    auto failed = in_transaction(c, [](Connection& tx) -> std::expected<int, std::string> {
        if (auto r = tx.execute("INSERT INTO t(id) VALUES(3)"); !r) return r;
        return tx.execute("INSERT INTO t(id) VALUES(1)");  // duplicate
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(count_rows(c), 1);

    // On success the overload that takes a kind passes on the callback's value. DELETE removes the
    // single remaining row, so the value is 1.
    auto ok = in_transaction(c, TransactionKind::Exclusive, [](Connection& tx) { return tx.execute("DELETE FROM t"); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 1);
    EXPECT_EQ(count_rows(c), 0);

    // A second BEGIN inside a transaction is refused by SQLite.
    auto outer = Transaction::begin(c);
    ASSERT_TRUE(outer);
    // outer is never committed and is rolled back when the test ends.
    auto inner = Transaction::begin(c);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error(), "cannot start a transaction within a transaction");
}

TEST(Savepoint, UndoesOnlyItsOwnPart) {
    Connection c = memory_db();
    auto tx = Transaction::begin(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(1)"));
    {
        // The savepoint leaves scope without release, which undoes only the insert of 2. The
        // enclosing transaction keeps id 1.
        auto sp = Savepoint::begin(c, "inner_part");
        ASSERT_TRUE(sp);
        ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(2)"));
    }
    {
        auto sp = Savepoint::begin(c, "kept");
        ASSERT_TRUE(c.execute("INSERT INTO t(id) VALUES(3)"));
        // release keeps id 3 in the transaction, so after commit ids 1 and 3 remain: two rows that
        // sum to 4.
        ASSERT_TRUE(sp->release());
    }
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(count_rows(c), 2);
    EXPECT_EQ(c.query_optional_int64("SELECT SUM(id) FROM t")->value_or(0), 4);

    // Each of these names is refused by the wrapper's own check, as the non-SQLite message shows:
    // it is empty, starts with a digit, or holds a space or a semicolon.
    for (const char* bad : {"", "1abc", "a b", "x;DROP TABLE t"}) {
        auto sp = Savepoint::begin(c, bad);
        ASSERT_FALSE(sp) << bad;
        EXPECT_EQ(sp.error(), "invalid savepoint name");
    }
}

TEST(Connection, UserVersionAndIntegrity) {
    Connection c = memory_db();
    // A new database starts at user_version 0, and negative versions round-trip. integrity_check
    // returns SQLite's text, "ok" for a sound file.
    EXPECT_EQ(*c.user_version(), 0);
    ASSERT_TRUE(c.set_user_version(-3));
    EXPECT_EQ(*c.user_version(), -3);
    EXPECT_EQ(*c.integrity_check(), "ok");
}

// A cached statement is prepared once per connection; each lease ends with the
// statement reset (no read left open) and its bindings cleared.
TEST(Connection, CachedStatementsArePreparedOnceAndResetAfterEachUse) {
    ScopedTempDir dir;
    auto opened = Connection::open(dir / "cache.sqlite3");
    ASSERT_TRUE(opened) << opened.error();
    Connection& c = *opened;
    ASSERT_TRUE(c.execute_batch("CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT);"
                                "INSERT INTO t VALUES(1, 'a'), (2, 'b'), (3, 'c')"));
    constexpr std::string_view kSql = "SELECT txt FROM t WHERE id >= ?1 ORDER BY id";

    sqlite3_stmt* first = nullptr;
    {
        // cached_bound prepares the statement on first use and binds 2 to ?1. raw exposes the
        // sqlite3_stmt pointer so the second lease can be compared with this one.
        auto lease = c.cached_bound(kSql, 2);
        ASSERT_TRUE(lease) << lease.error();
        first = (*lease)->raw();
        ASSERT_TRUE(*(*lease)->step());
        EXPECT_EQ((*lease)->column_text(0), "b");
        EXPECT_TRUE(sqlite3_stmt_busy(first));  // left in the middle of its rows
    }
    EXPECT_FALSE(sqlite3_stmt_busy(first));
    {
        auto lease = c.cached(kSql);
        ASSERT_TRUE(lease) << lease.error();
        // The same SQL text gives back the very statement prepared above.
        EXPECT_EQ((*lease)->raw(), first);
        // The binding of the last use is gone: id >= NULL matches nothing.
        EXPECT_FALSE(*(*lease)->step());
    }
    // The cache does not keep the database locked: another connection can write.
    auto other = Connection::open(dir / "cache.sqlite3");
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->execute("DELETE FROM t"));

    // A statement that fails to prepare gives SQLite's error. Only the missing-table part of the
    // message is checked.
    auto broken = c.cached("SELECT missing FROM nowhere");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("no such table"), std::string::npos) << broken.error();
}

// What the data version promises to whoever keeps values read from the
// database: it stays put while nothing commits, and moves with a commit of this
// connection or, once this connection reads again, with one of another
// connection on the same file (in WAL mode, as the store runs).
TEST(Connection, DataVersionMovesWithEveryCommitOnTheFile) {
    ScopedTempDir dir;
    auto opened = Connection::open(dir / "version.sqlite3");
    auto other = Connection::open(dir / "version.sqlite3");
    ASSERT_TRUE(opened && other);
    Connection& c = *opened;
    // The WAL switch and the table creation run on this connection before either side writes data.
    ASSERT_TRUE(c.execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, txt TEXT)"));
    const auto read = [&] { return c.query_optional_int64("SELECT COUNT(*) FROM t")->value_or(-1); };

    (void)read();
    // The version is taken after a read, and a second read with no commit in between must leave it
    // equal.
    const auto start = c.data_version();
    ASSERT_TRUE(start.has_value());
    (void)read();
    EXPECT_EQ(c.data_version(), start) << "reads alone";

    // An autocommit insert on this connection is a commit and moves the version.
    ASSERT_TRUE(c.execute("INSERT INTO t(txt) VALUES('own')"));
    const auto after_own = c.data_version();
    EXPECT_NE(after_own, start) << "own commit";

    ASSERT_TRUE(c.execute_batch("BEGIN; INSERT INTO t(txt) VALUES('undone'); ROLLBACK"));
    (void)read();
    // The value after the rollback is used only as the baseline for the other connection's commit.
    // Whether the rollback moved it is not asserted.
    const auto after_rollback = c.data_version();

    ASSERT_TRUE(other->execute("UPDATE t SET txt='theirs'"));
    // BEGIN IMMEDIATE makes this connection touch the file again, which is when the other
    // connection's UPDATE becomes visible.
    ASSERT_TRUE(c.execute_batch("BEGIN IMMEDIATE"));
    EXPECT_NE(c.data_version(), after_rollback) << "another connection's commit, seen on beginning";
    ASSERT_TRUE(c.execute_batch("COMMIT"));

    // A default-constructed Connection holds no database, and data_version then has no value
    // instead of failing.
    Connection closed;
    EXPECT_FALSE(closed.data_version().has_value());
}

// A kept value is one per type and connection, and goes with the connection.
TEST(Connection, KeepsOneValuePerTypeForItsLifetime) {
    // The type is local, so no other test can share its kept slot.
    struct Counter {
        int uses = 0;
    };
    Connection a = memory_db();
    Connection b = memory_db();
    // kept<T> creates a T on its first call and returns the same object afterwards, so both
    // increments land on one Counter.
    ++a.kept<Counter>().uses;
    ++a.kept<Counter>().uses;
    EXPECT_EQ(a.kept<Counter>().uses, 2);
    EXPECT_EQ(b.kept<Counter>().uses, 0);
    // Moving the connection carries its kept values along.
    Connection moved = std::move(a);
    EXPECT_EQ(moved.kept<Counter>().uses, 2);
}

}  // namespace
}  // namespace halvix::infrastructure::sqlite
