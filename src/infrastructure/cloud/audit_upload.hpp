#pragma once
// How the manager's replies to an audit upload are read: the rows it refused,
// the error code of a failed request, and the outcome of a non-2xx status.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "infrastructure/sqlite/audit.hpp"

namespace halvix::infrastructure::cloud {

// Longest error code taken from a reply, in characters.
inline constexpr std::size_t kMaxSyncErrorCodeChars = 64;

// The rows of the batch the manager refused: none when "rejectedIds" is
// missing, not an array, or longer than the batch; otherwise the elements that
// are 64-bit integers (JSON integers, or texts of an optional sign and digits)
// and name a row of the batch, ascending, each once.
std::optional<std::vector<std::int64_t>> parse_rejected_audit_ids(const common::json::Json& reply,
                                                                  std::span<const std::int64_t> batch_ids);

// The reply's "error" when it is a string that is not blank, cut to its first
// 64 characters; otherwise "HTTP_{status}".
std::string sync_error_code(const common::json::Json& reply, std::uint16_t status);

// "TIMEOUT" when the text tells of a time-out, "NETWORK_ERROR" for another
// transport failure, otherwise "SYNC_FAILED".
std::string sync_transport_error_code(std::string_view error_text);

// What a whole batch answered with a status outside 2xx becomes: Rejected
// (retry count raised) for 400, 403, 413 and 422, Failed for every other.
sqlite::AuditSyncOutcome outcome_of_status(std::uint16_t status);

}  // namespace halvix::infrastructure::cloud
