/*
 * Wraps the SQLite C API with RAII owners. Connection owns the sqlite3 handle and hands out
 * Statement objects, each owning one prepared statement; these are either fresh from `prepare` or
 * kept in a per-connection cache and lent through StatementLease. A Statement binds parameters,
 * steps through rows and reads columns, and every failure becomes the connection's message text
 * through `message_of`. Transaction and Savepoint send BEGIN/COMMIT/SAVEPOINT/RELEASE through
 * `execute_batch` and undo their work in their destructors unless finished. A Statement keeps a
 * borrowed db pointer, so it must not outlive its Connection.
 */
#include "infrastructure/sqlite/connection.hpp"

#include <sqlite3.h>

#include <climits>

#include <fmt/core.h>

#include "common/try.hpp"

namespace halvix::infrastructure::sqlite {
namespace {

// A null handle is what `sqlite3_open_v2` leaves when it could not allocate one, hence the
// out-of-memory text.
std::string message_of(sqlite3* db) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : nullptr;
    return text != nullptr ? std::string(text) : std::string("out of memory");
}

// Accepts [A-Za-z_][A-Za-z0-9_]*: "sp_1" passes, while "1sp", "a-b" and "" fail. The name is
// pasted into SAVEPOINT, RELEASE and ROLLBACK TO text, so only these characters are let through.
bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

}  // namespace

// --- Statement --------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalises its own statement before taking the other's; the self-move check stops it finalising
// the statement it is about to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLITE_RANGE, an index outside the statement's parameters, gets a fixed text; any other code
// takes the connection's message.
std::expected<void, std::string> Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_RANGE) return std::unexpected(std::string("column index out of range"));
    return std::unexpected(message_of(db_));
}

std::expected<void, std::string> Statement::bind(int index, std::nullptr_t) {
    return check_bind(sqlite3_bind_null(stmt_, index));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view text) {
    // A non-null pointer even for empty text, so that it binds '' and not NULL.
    const char* data = text.data() != nullptr ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's storage need not outlive this
    // call.
    return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, BlobRef blob) {
    // A null data pointer would bind NULL, so an empty span points at this byte with length 0 and
    // binds a zero-length BLOB instead.
    static const std::uint8_t empty = 0;
    const void* data = blob.bytes.data() != nullptr ? blob.bytes.data() : &empty;
    return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_TRANSIENT));
}

std::expected<bool, std::string> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is read before the reset so that it is the step's own error text; the reset then
    // leaves the statement ready to run again.
    std::string message = message_of(db_);
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(message));
}

std::expected<int, std::string> Statement::execute() {
    for (;;) {
        auto row = step();
        HALVIX_TRY(row);
        if (!*row) break;
    }
    // Reads the count from the most recent INSERT, UPDATE or DELETE on the connection, and does so
    // before the reset.
    const int changed = sqlite3_changes(db_);
    // The reset ends the run so that the statement can be stepped again; its bindings are kept.
    sqlite3_reset(stmt_);
    return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? std::string(name) : std::string();
}

// Any code other than these four, SQLITE_NULL included, maps to Null.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    // The byte count is taken after the text pointer, so it matches the text form returned; the
    // length, not a terminator, bounds the copy.
    const int size = sqlite3_column_bytes(stmt_, index);
    // A NULL column yields a null pointer, and the result is then an empty string.
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (is_null(index)) return std::nullopt;
    return column_text(index);
}

std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
    if (is_null(index)) return std::nullopt;
    return column_int64(index);
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int size = sqlite3_column_bytes(stmt_, index);
    // SQLite returns a null pointer for a zero-length BLOB, so both cases give an empty vector.
    if (data == nullptr || size <= 0) return {};
    return std::vector<std::uint8_t>(data, data + size);
}

// --- Connection -------------------------------------------------------------

void Connection::Closer::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::expected<Connection, std::string> Connection::open_with_flags(const fs::path& path, int flags) {
    sqlite3* raw = nullptr;
    // The handle is wrapped before the check so that a failed open's handle is still closed. Its
    // message is read while the wrapper lives.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection connection(raw);
    if (rc != SQLITE_OK) return std::unexpected(message_of(raw));
    return connection;
}

std::expected<Connection, std::string> Connection::open(const fs::path& path) {
    auto connection = open_with_flags(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                SQLITE_OPEN_NOMUTEX);
    // An open failure is returned as is; none of the settings below are applied.
    if (!connection) return connection;
    sqlite3* db = connection->raw();
    sqlite3_extended_result_codes(db, 1);
    // Waits up to kBusyTimeoutMs (5000 ms) for a locked database instead of failing at once with
    // SQLITE_BUSY.
    if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) return std::unexpected(message_of(db));
    // Debian's library leaves foreign keys off unless asked.
    HALVIX_TRY(connection->execute_batch("PRAGMA foreign_keys=ON"));
    return connection;
}

std::expected<Connection, std::string> Connection::open_read_only(const fs::path& path) {
    return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

// Goes through `open`, so an in-memory database gets the same settings and foreign-key
// enforcement.
std::expected<Connection, std::string> Connection::open_in_memory() { return open(":memory:"); }

std::string Connection::error_message() const { return message_of(db_.get()); }

std::expected<void, std::string> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminated string.
    const std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return {};
    // The text from `sqlite3_exec` is preferred; the connection's message is the fallback.
    // `sqlite3_free` on a null pointer does nothing.
    std::string message = error != nullptr ? std::string(error) : message_of(db_.get());
    sqlite3_free(error);
    return std::unexpected(std::move(message));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    // SQLite takes the length as an int, so a longer text cannot be passed.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(std::string("statement too long"));
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in `sql` is compiled; any text after it is ignored.
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(message_of(db_.get()));
    }
    // SQL holding only whitespace or comments prepares with success but yields no statement.
    if (stmt == nullptr) return std::unexpected(std::string("empty statement"));
    return Statement(db_.get(), stmt);
}

std::expected<StatementLease, std::string> Connection::cached(std::string_view sql) {
    if (!cache_) cache_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
    // The transparent comparator lets a string_view be looked up without building a string.
    if (auto found = cache_->find(sql); found != cache_->end()) return StatementLease(found->second);
    auto statement = prepare(sql);
    HALVIX_TRY(statement);
    // std::map nodes never move, so references held by earlier leases stay valid as entries are
    // added.
    auto [inserted, added] = cache_->emplace(std::string(sql), std::move(*statement));
    (void)added;
    return StatementLease(inserted->second);
}

std::optional<std::uint32_t> Connection::data_version() const {
    unsigned int version = 0;
    // Returns none when the connection is closed or the file-control call fails.
    if (db_ == nullptr || sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
        return std::nullopt;
    }
    return version;
}

std::expected<std::int64_t, std::string> Connection::user_version() {
    auto value = query_optional_int64("PRAGMA user_version");
    HALVIX_TRY(value);
    // A missing row or a NULL value both read as version 0.
    return value->value_or(0);
}

std::expected<void, std::string> Connection::set_user_version(std::int64_t version) {
    return execute_batch(fmt::format("PRAGMA user_version = {}", version));
}

std::expected<std::string, std::string> Connection::integrity_check() {
    auto row = query_optional_text("PRAGMA integrity_check");
    HALVIX_TRY(row);
    // Only the first row is returned; when the check lists several problems, the rest are dropped.
    return row->value_or(std::string());
}

// Autocommit being off is SQLite's sign that a transaction is open.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_.get()) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }

int Connection::changes() const { return sqlite3_changes(db_.get()); }

// --- Transaction ------------------------------------------------------------

std::expected<Transaction, std::string> Transaction::begin(Connection& connection, TransactionKind kind) {
    const char* sql = "BEGIN DEFERRED";
    if (kind == TransactionKind::Immediate) sql = "BEGIN IMMEDIATE";
    if (kind == TransactionKind::Exclusive) sql = "BEGIN EXCLUSIVE";
    HALVIX_TRY(connection.execute_batch(sql));
    return Transaction(connection);
}

// Does nothing after `commit` or `rollback`, because both clear `connection_`.
Transaction::~Transaction() { rollback(); }

std::expected<void, std::string> Transaction::commit() {
    if (connection_ == nullptr) return std::unexpected(std::string("transaction already finished"));
    auto committed = connection_->execute_batch("COMMIT");
    if (!committed) {
        // After a failed COMMIT, any transaction still open is rolled back, so the object never
        // stays half-finished.
        rollback();
        return committed;
    }
    // Cleared so that the destructor does not roll back a committed transaction.
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() noexcept {
    // Cleared first, so a second call or the later destructor does nothing.
    Connection* connection = std::exchange(connection_, nullptr);
    // Some failures end the transaction by themselves; then there is nothing to undo.
    if (connection != nullptr && connection->in_transaction()) {
        (void)connection->execute_batch("ROLLBACK");
    }
}

// --- Savepoint --------------------------------------------------------------

std::expected<Savepoint, std::string> Savepoint::begin(Connection& connection, std::string name) {
    // The name is validated before it is pasted into SQL.
    if (!is_identifier(name)) return std::unexpected(std::string("invalid savepoint name"));
    HALVIX_TRY(connection.execute_batch("SAVEPOINT " + name));
    return Savepoint(connection, std::move(name));
}

Savepoint::~Savepoint() { rollback(); }

std::expected<void, std::string> Savepoint::release() {
    if (connection_ == nullptr) return std::unexpected(std::string("savepoint already finished"));
    auto released = connection_->execute_batch("RELEASE " + name_);
    if (!released) {
        rollback();
        return released;
    }
    connection_ = nullptr;
    return {};
}

void Savepoint::rollback() noexcept {
    Connection* connection = std::exchange(connection_, nullptr);
    // ROLLBACK TO undoes the work but leaves the savepoint open, and the RELEASE then removes it.
    // Without an open transaction there is nothing left to undo.
    if (connection != nullptr && connection->in_transaction()) {
        (void)connection->execute_batch("ROLLBACK TO " + name_);
        (void)connection->execute_batch("RELEASE " + name_);
    }
}

}  // namespace halvix::infrastructure::sqlite
