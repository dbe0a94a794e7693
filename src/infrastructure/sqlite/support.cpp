/*
 * Implements the shared time and identifier helpers by delegating to the common time module and
 * the platform random generator.
 */
#include "infrastructure/sqlite/support.hpp"

#include "common/time.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::infrastructure::sqlite::detail {

std::string now_rfc3339() { return common::time::format_rfc3339(common::time::now_utc()); }

std::int64_t now_unix_millis() { return common::time::unix_millis(common::time::now_utc()); }

// 16 random bytes give the 32 hex digits.
std::string random_hex_128() { return platform::crypto::random_hex(16); }

}  // namespace halvix::infrastructure::sqlite::detail
