#pragma once
// The device sync's stored result as the rest of the application sees it: the
// typed sync record, the status for the page (`current_status`), and the hooks
// of sign-in (`on_signed_in`) and sign-out (`sign_out_cleanup`).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::application::manager_sync::device_sync {

enum class SyncState { Preparing, Ready, SignedOut, ManagerOutdated, Revoked, Error };

std::string_view to_text(SyncState state);
// Exactly the six texts; otherwise the reader's unknown-variant error.
std::expected<SyncState, std::string> sync_state_from_text(std::string_view text);

struct SyncRecord {
    SyncState state = SyncState::Preparing;
    std::optional<std::string> detail;
    std::optional<std::string> policy_version;
    tool_config::ReportsMap tools;
    std::string checked_at;
    std::optional<tool_config::DesktopBehavior> desktop;
    std::optional<std::vector<tool_config::ContentCapture>> cowork_content_capture;
    std::optional<tool_config::CopilotPolicy> copilot_policy;
    friend bool operator==(const SyncRecord&, const SyncRecord&) = default;
};

// Row 1 of desktop_device_sync read as a record: an unknown state fails the
// load; unreadable tools JSON gives no reports; an unreadable desktop, capture
// or Copilot text reads as absent.
std::expected<std::optional<SyncRecord>, std::string> load_record(infrastructure::sqlite::Connection& c);
std::expected<void, std::string> save_record(infrastructure::sqlite::Connection& c, const SyncRecord& record);

struct DeviceSyncStatus {
    SyncState state = SyncState::Preparing;
    std::optional<std::string> detail;
    std::optional<std::string> organization_name;
    tool_config::ReportsMap tools;
    std::optional<std::string> last_checked_at;
    bool preparing = true;
    std::optional<tool_config::DesktopBehavior> desktop;
    // Not sent to the page.
    std::optional<std::vector<tool_config::ContentCapture>> cowork_content_capture;
    std::optional<tool_config::CopilotPolicy> copilot_policy;
    friend bool operator==(const DeviceSyncStatus&, const DeviceSyncStatus&) = default;

    // {"state","detail","organizationName","tools","lastCheckedAt","preparing","desktop"}
    // in this order; absent texts and desktop as null.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

// Under the database lock: the device row's organisation name and the record.
std::expected<DeviceSyncStatus, std::string> current_status(infrastructure::sqlite::DesktopDatabase& db);

// After a sign-in: a "signedOut" record becomes "preparing" (detail, capture list
// and Copilot policy dropped); any other record loses its capture list and
// Copilot policy; no record: nothing.
std::expected<void, std::string> on_signed_in(infrastructure::sqlite::DesktopDatabase& db);

// After a sign-out: raises the sign-out count (so running syncs go stale),
// reverts the AI tools' settings and removes the Copilot token file (when the
// tools could be located; failures ignored), deletes the telemetry tokens,
// forgets the registration and deletes the sync record. The first failing step
// stops it with its text; a failed tool location is returned after the rest.
std::expected<void, std::string> sign_out_cleanup(infrastructure::sqlite::DesktopDatabase& db);

}  // namespace halvix::application::manager_sync::device_sync
