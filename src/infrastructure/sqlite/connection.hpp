#pragma once
// Thin RAII layer over one SQLite connection: opening with the store's rules,
// prepared statements, transactions and savepoints. Every failure is returned as
// SQLite's own message text.
//
// A `Connection` is not synchronised: whoever uses it must own it exclusively
// (a `DesktopDatabase` hands it out only while its lock is held).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace halvix::infrastructure::sqlite {

namespace fs = std::filesystem;

// How long every connection waits for a locked database.
inline constexpr int kBusyTimeoutMs = 5000;

// A BLOB parameter (a plain string or vector would bind as TEXT).
struct BlobRef {
    std::span<const std::uint8_t> bytes;
    BlobRef() = default;
    explicit BlobRef(std::span<const std::uint8_t> b) : bytes(b) {}
    explicit BlobRef(std::string_view s)
        : bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in "?1".
    std::expected<void, std::string> bind(int index, std::nullptr_t);
    std::expected<void, std::string> bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    std::expected<void, std::string> bind(int index, std::int64_t value);
    std::expected<void, std::string> bind(int index, double value);
    std::expected<void, std::string> bind(int index, std::string_view text);
    std::expected<void, std::string> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    std::expected<void, std::string> bind(int index, const char* text) {
        return text == nullptr ? bind(index, nullptr) : bind(index, std::string_view(text));
    }
    std::expected<void, std::string> bind(int index, BlobRef blob);
    template <std::integral T>
        requires(!std::same_as<T, std::int64_t> && !std::same_as<T, char>)
    std::expected<void, std::string> bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <typename T>
    std::expected<void, std::string> bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    std::expected<void, std::string> bind_all(const Args&... args) {
        std::expected<void, std::string> result;
        int index = 1;
        ((result ? (result = bind(index++, args), void()) : void()), ...);
        return result;
    }

    // Advances: true when a row is ready to be read, false when done.
    std::expected<bool, std::string> step();
    // Steps until done (rows are discarded); returns the number of changed rows.
    std::expected<int, std::string> execute();
    // Ready to run again; bindings are kept.
    void reset();
    void clear_bindings();

    [[nodiscard]] int column_count() const;
    [[nodiscard]] std::string column_name(int index) const;
    // Columns are 0-based.
    [[nodiscard]] ColumnType column_type(int index) const;
    [[nodiscard]] bool is_null(int index) const { return column_type(index) == ColumnType::Null; }
    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] double column_double(int index) const;
    [[nodiscard]] std::string column_text(int index) const;
    [[nodiscard]] std::optional<std::string> column_optional_text(int index) const;
    [[nodiscard]] std::optional<std::int64_t> column_optional_int64(int index) const;
    [[nodiscard]] std::vector<std::uint8_t> column_blob(int index) const;

    [[nodiscard]] sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    std::expected<void, std::string> check_bind(int rc);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement that its connection keeps prepared (see Connection::cached). While
// the lease lives the statement is the holder's; when it ends the statement is
// reset and its bindings cleared, so that it holds no read snapshot and no bound
// text between uses.
class StatementLease {
public:
    explicit StatementLease(Statement& statement) : statement_(&statement) {}
    StatementLease(StatementLease&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    StatementLease& operator=(StatementLease&&) = delete;
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    ~StatementLease() {
        if (statement_ != nullptr) {
            statement_->reset();
            statement_->clear_bindings();
        }
    }

    Statement& operator*() { return *statement_; }
    Statement* operator->() { return statement_; }

private:
    Statement* statement_;
};

class Connection {
public:
    // The store's opening rules: read-write, created when missing, URI names allowed,
    // no per-connection mutex, extended result codes, 5000 ms busy timeout and
    // foreign-key enforcement switched on.
    static std::expected<Connection, std::string> open(const fs::path& path);
    // Read-only, no per-connection mutex; nothing else is set or run.
    static std::expected<Connection, std::string> open_read_only(const fs::path& path);
    static std::expected<Connection, std::string> open_in_memory();

    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    [[nodiscard]] bool is_open() const { return db_ != nullptr; }
    [[nodiscard]] sqlite3* raw() const { return db_.get(); }
    // The message of the most recent failure on this connection.
    [[nodiscard]] std::string error_message() const;

    // Runs a batch of statements (no parameters).
    std::expected<void, std::string> execute_batch(std::string_view sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);

    // Prepares one statement, binds the arguments to ?1, ?2, ... and runs it to the end;
    // returns the number of changed rows.
    template <typename... Args>
    std::expected<int, std::string> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare_bound(sql, args...);
        HALVIX_TRY(stmt);
        return stmt->execute();
    }

    template <typename... Args>
    std::expected<Statement, std::string> prepare_bound(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt) return stmt;
        HALVIX_TRY(stmt->bind_all(args...));
        return stmt;
    }

    // The statement for `sql`, prepared on first use and kept for the connection's
    // lifetime: for statements run again and again (one prepare instead of one per
    // use). One lease of a given text at a time: a second lease of the same text
    // while the first lives would reset the first's statement.
    std::expected<StatementLease, std::string> cached(std::string_view sql);

    // `cached` with the arguments bound to ?1, ?2, ...
    template <typename... Args>
    std::expected<StatementLease, std::string> cached_bound(std::string_view sql, const Args&... args) {
        auto lease = cached(sql);
        if (!lease) return lease;
        HALVIX_TRY((*lease)->bind_all(args...));
        return lease;
    }

    // First column of the first row as text; none when there is no row or it is NULL.
    template <typename... Args>
    std::expected<std::optional<std::string>, std::string> query_optional_text(std::string_view sql,
                                                                               const Args&... args) {
        auto stmt = prepare_bound(sql, args...);
        HALVIX_TRY(stmt);
        auto row = stmt->step();
        HALVIX_TRY(row);
        if (!*row) return std::optional<std::string>();
        return stmt->column_optional_text(0);
    }

    // First column of the first row as an integer; none when there is no row or it is NULL.
    template <typename... Args>
    std::expected<std::optional<std::int64_t>, std::string> query_optional_int64(std::string_view sql,
                                                                                 const Args&... args) {
        auto stmt = prepare_bound(sql, args...);
        HALVIX_TRY(stmt);
        auto row = stmt->step();
        HALVIX_TRY(row);
        if (!*row) return std::optional<std::int64_t>();
        return stmt->column_optional_int64(0);
    }

    std::expected<std::int64_t, std::string> user_version();
    std::expected<void, std::string> set_user_version(std::int64_t version);
    // First row of "PRAGMA integrity_check" ("ok" for a sound file).
    std::expected<std::string, std::string> integrity_check();

    // A number that changes whenever the content of the main database changes:
    // at every commit of this connection, and when this connection, starting to
    // read, finds a commit of another connection (of any process). The same
    // number at two moments means the content seen then was the same. None when
    // the library cannot tell.
    [[nodiscard]] std::optional<std::uint32_t> data_version() const;

    // The value of type T this connection keeps for a module (made with T{} on
    // first use, gone with the connection): for what a module reads from the
    // database and may reuse while data_version() stays the same.
    template <typename T>
    T& kept() {
        if (!kept_) kept_ = std::make_unique<std::map<std::type_index, std::shared_ptr<void>>>();
        auto& slot = (*kept_)[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

    [[nodiscard]] bool in_transaction() const;
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] int changes() const;

private:
    struct Closer {
        void operator()(sqlite3* db) const noexcept;
    };
    explicit Connection(sqlite3* db) : db_(db) {}
    static std::expected<Connection, std::string> open_with_flags(const fs::path& path, int flags);
    std::unique_ptr<sqlite3, Closer> db_;
    // Declared after db_, so its statements are finalised before the connection closes.
    std::unique_ptr<std::map<std::string, Statement, std::less<>>> cache_;
    std::unique_ptr<std::map<std::type_index, std::shared_ptr<void>>> kept_;
};

enum class TransactionKind { Deferred, Immediate, Exclusive };

// A transaction that is rolled back unless committed. Not nestable: use a
// `Savepoint` inside one.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Connection& connection,
                                                         TransactionKind kind = TransactionKind::Deferred);
    Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction is rolled back and the error returned.
    std::expected<void, std::string> commit();
    // Ignores a failure of the rollback itself.
    void rollback() noexcept;

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

// A named savepoint, rolled back to and released unless released first.
class Savepoint {
public:
    // The name is an identifier: letters, digits and "_", not starting with a digit.
    static std::expected<Savepoint, std::string> begin(Connection& connection, std::string name);
    Savepoint(Savepoint&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    std::expected<void, std::string> release();
    void rollback() noexcept;

private:
    Savepoint(Connection& connection, std::string name) : connection_(&connection), name_(std::move(name)) {}
    Connection* connection_;
    std::string name_;
};

// Runs `fn(connection)` inside one transaction: committed when it returns a value,
// rolled back when it returns an error (or throws). `fn` returns std::expected<T, std::string>.
template <typename F>
auto in_transaction(Connection& connection, TransactionKind kind, F&& fn)
    -> std::invoke_result_t<F&, Connection&> {
    using Result = std::invoke_result_t<F&, Connection&>;
    auto tx = Transaction::begin(connection, kind);
    if (!tx) return Result(std::unexpect, tx.error());
    Result result = fn(connection);
    if (!result) {
        tx->rollback();
        return result;
    }
    if (auto committed = tx->commit(); !committed) return Result(std::unexpect, committed.error());
    return result;
}

template <typename F>
auto in_transaction(Connection& connection, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    return in_transaction(connection, TransactionKind::Deferred, std::forward<F>(fn));
}

}  // namespace halvix::infrastructure::sqlite
