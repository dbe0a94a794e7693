#pragma once
// Small helpers shared by the store's modules: the current time in the forms the
// database keeps, and random identifiers.
#include <cstdint>
#include <string>

namespace halvix::infrastructure::sqlite::detail {

// Now as RFC 3339 text in UTC ("+00:00", fractional seconds only as far as needed).
std::string now_rfc3339();
// Now in Unix milliseconds.
std::int64_t now_unix_millis();
// 32 lower-case hexadecimal digits of a random 128-bit value from the OS generator.
std::string random_hex_128();

}  // namespace halvix::infrastructure::sqlite::detail
