#pragma once
// Reading result columns with their storage class checked. SQLite converts a value
// of one class into another on request (NULL into "" or 0, a number into text);
// these readers refuse that instead and name the column:
// "Invalid column type Null at index: 1, name: slug".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite::columns {

// "Null", "Integer", "Real", "Text" or "Blob".
const char* storage_class_name(ColumnType type);

// The error text for column `index` of the current row holding an unexpected class.
std::string invalid_type(const Statement& statement, int index);

// An INTEGER value.
std::expected<std::int64_t, std::string> integer(const Statement& statement, int index);
// A TEXT value.
std::expected<std::string, std::string> text(const Statement& statement, int index);
// NULL or a TEXT value.
std::expected<std::optional<std::string>, std::string> optional_text(const Statement& statement, int index);
// A BLOB value (a zero-length BLOB included).
std::expected<std::vector<std::uint8_t>, std::string> blob(const Statement& statement, int index);

// Steps through every row of `rows`, turning each into a value with `read` (called
// with the statement on its current row, returning std::expected<Row, std::string>);
// the first error of a step or of `read` ends the reading and is returned.
template <typename Row, typename Read>
std::expected<std::vector<Row>, std::string> collect(Statement& rows, Read&& read) {
    std::vector<Row> out;
    for (;;) {
        auto row = rows.step();
        HALVIX_TRY(row);
        if (!*row) break;
        auto value = read(static_cast<const Statement&>(rows));
        HALVIX_TRY(value);
        out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace halvix::infrastructure::sqlite::columns
