#pragma once
// Audit records that cross layers: who the events belong to, the rows of one
// upload, and what became of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace halvix::domain::audit {

// Who is signed in, for audit purposes.
struct AuditOwner {
    std::string issuer;
    std::string subject;
    std::optional<std::string> organization;

    friend bool operator==(const AuditOwner&, const AuditOwner&) = default;
};

// What became of a set of uploaded rows; passed across as the small code.
enum class AuditSyncOutcome : std::uint8_t {
    Synced = 0,    // accepted: SYNCED, synced_at and last_sync_tried_at = now
    Failed = 1,    // not accepted: FAILED, last_sync_tried_at = now, retry count unchanged
    Rejected = 2,  // refused: FAILED, retry count + 1, last_sync_tried_at = now
};

// The rows selected for one upload and the request body built from them.
struct AuditSyncBatch {
    std::vector<std::int64_t> ids;  // in the order of payload["logs"]
    common::json::Json payload;     // {"logs": [audit upload record, ...]}
};

}  // namespace halvix::domain::audit
