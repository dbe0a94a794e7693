#pragma once
// Reading result columns with their storage class checked. SQLite converts a value
// of one class into another on request (NULL into "" or 0, a number into text);
// these readers refuse that instead and name the column:
// "Invalid column type Null at index: 1, name: slug".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace halvix::infrastructure::sqlite::columns
