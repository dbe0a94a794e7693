/*
 * Reads result columns only when the value's SQLite storage class is the expected one, and
 * otherwise returns an error text naming the class, the 0-based index and the column name. Each
 * reader first asks the Statement for `column_type` and only on a match calls the Statement
 * accessor, so SQLite never gets the chance to convert the value silently. `storage_class_name`
 * supplies the class word for `invalid_type`, which every reader uses for its error.
 */
#include "infrastructure/sqlite/columns.hpp"

#include <fmt/core.h>

namespace halvix::infrastructure::sqlite::columns {

const char* storage_class_name(ColumnType type) {
    switch (type) {
        case ColumnType::Null: return "Null";
        case ColumnType::Integer: return "Integer";
        // Float is reported as "Real", SQLite's own name for that storage class.
        case ColumnType::Float: return "Real";
        case ColumnType::Text: return "Text";
        case ColumnType::Blob: return "Blob";
    }
    // The switch has no default and covers all five enumerators, so this line is reached only for
    // a value outside them.
    return "Null";
}

std::string invalid_type(const Statement& statement, int index) {
    return fmt::format("Invalid column type {} at index: {}, name: {}",
                       storage_class_name(statement.column_type(index)), index, statement.column_name(index));
}

std::expected<std::int64_t, std::string> integer(const Statement& statement, int index) {
    if (statement.column_type(index) != ColumnType::Integer) return std::unexpected(invalid_type(statement, index));
    return statement.column_int64(index);
}

std::expected<std::string, std::string> text(const Statement& statement, int index) {
    if (statement.column_type(index) != ColumnType::Text) return std::unexpected(invalid_type(statement, index));
    return statement.column_text(index);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Statement& statement, int index) {
    switch (statement.column_type(index)) {
        case ColumnType::Null: return std::optional<std::string>();
        case ColumnType::Text: return std::optional<std::string>(statement.column_text(index));
        // Integer, Float and Blob are all refused here, even though SQLite could render them as
        // text.
        default: return std::unexpected(invalid_type(statement, index));
    }
}

std::expected<std::vector<std::uint8_t>, std::string> blob(const Statement& statement, int index) {
    if (statement.column_type(index) != ColumnType::Blob) return std::unexpected(invalid_type(statement, index));
    // A zero-length BLOB still has class Blob, so it passes the check, and `column_blob` returns
    // an empty vector for it.
    return statement.column_blob(index);
}

}  // namespace halvix::infrastructure::sqlite::columns
