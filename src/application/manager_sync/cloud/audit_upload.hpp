#pragma once
// The audit upload: sends the signed-in owner's pending audit events to the
// manager in batches and records what became of every row sent.
//
// A run sends at most 10 batches of 100 rows, pausing before every batch after
// the first. It stops at the first batch that fails as a whole, at the first
// short batch, and as soon as the signed-in owner changes. Failed requests never
// make the run fail: they become counts and an error code in the result object
//   {"attempted", "failed", "skipped", "synced"[, "errorStatus"][, "errorCode"]}
// The run fails only with a store operation's error text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::cloud {

inline constexpr std::int64_t kAuditUploadBatchRows = 100;
inline constexpr int kAuditUploadMaxBatches = 10;
inline constexpr std::chrono::milliseconds kAuditUploadPause{1000};

struct AuditUploadOptions {
    // Waits before every batch after the first; sleeps for kAuditUploadPause when empty.
    std::function<void()> pause;
};

std::expected<common::json::Json, std::string> sync_pending_audit_logs(const handle::AppHandle& app,
                                                                       const AuditUploadOptions& options = {});

}  // namespace halvix::application::manager_sync::cloud
