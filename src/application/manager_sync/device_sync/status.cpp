/*
 * Converts between the stored sync row and `SyncRecord`, and builds the status shown for a device
 * sync. It also holds the sign-in and sign-out changes to that record. `load_record` and
 * `save_record` are the only paths between the row and the record here. `current_status`,
 * `on_signed_in` and `sign_out_cleanup` each do their work inside one `with_connection` call.
 */
#include "application/manager_sync/device_sync/status.hpp"

#include <array>

#include "application/tool_config/apply.hpp"
#include "application/tool_config/copilot.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/device_sync.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace json = common::json;
namespace store = infrastructure::sqlite::device_sync;
using infrastructure::sqlite::Connection;

namespace {

// The index of each text is the `SyncState` value it stands for, since `to_text` and
// `sync_state_from_text` cast between them. The order must match the enum.
constexpr std::array<std::string_view, 6> kStateTexts = {"preparing",       "ready",   "signedOut",
                                                        "managerOutdated", "revoked", "error"};

// A missing text, or one that fails to parse, becomes none rather than an error.
template <class T, class Parse>
std::optional<T> readable(const std::optional<std::string>& text, Parse parse) {
    if (!text) return std::nullopt;
    auto value = parse(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

json::OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

}  // namespace

std::string_view to_text(SyncState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// A text matching none of the six states is an error, so `load_record` fails on an unknown stored
// state.
std::expected<SyncState, std::string> sync_state_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
        if (kStateTexts[i] == text) return static_cast<SyncState>(i);
    }
    return std::unexpected(
        "unknown variant, expected one of `preparing`, `ready`, `signedOut`, `managerOutdated`, `revoked`, `error`");
}

std::expected<std::optional<SyncRecord>, std::string> load_record(Connection& c) {
    auto row = store::load_sync_row(c);
    HALVIX_TRY(row);
    if (!*row) return std::optional<SyncRecord>();
    auto state = sync_state_from_text((*row)->state);
    HALVIX_TRY(state);
    SyncRecord record;
    record.state = *state;
    record.detail = (*row)->detail;
    record.policy_version = (*row)->policy_version;
    // Unparsable tools JSON is skipped silently, leaving the record's default tools.
    if (auto tools = tool_config::parse_reports((*row)->tools_json)) record.tools = std::move(*tools);
    record.checked_at = (*row)->checked_at;
    record.desktop = readable<tool_config::DesktopBehavior>(
        (*row)->desktop_json, [](const std::string& t) { return tool_config::DesktopBehavior::parse(t); });
    record.cowork_content_capture = readable<std::vector<tool_config::ContentCapture>>(
        (*row)->cowork_content_capture_json, [](const std::string& t) { return tool_config::parse_content_capture(t); });
    record.copilot_policy = readable<tool_config::CopilotPolicy>(
        (*row)->copilot_policy_json, [](const std::string& t) { return tool_config::CopilotPolicy::parse(t); });
    return std::optional<SyncRecord>(std::move(record));
}

// Optional fields that are absent leave their JSON columns unset in the row.
std::expected<void, std::string> save_record(Connection& c, const SyncRecord& record) {
    store::SyncRow row;
    row.state = std::string(to_text(record.state));
    row.detail = record.detail;
    row.policy_version = record.policy_version;
    row.tools_json = tool_config::serialize_reports(record.tools);
    row.checked_at = record.checked_at;
    if (record.desktop) row.desktop_json = record.desktop->serialize();
    if (record.cowork_content_capture) {
        row.cowork_content_capture_json = tool_config::serialize_content_capture(*record.cowork_content_capture);
    }
    if (record.copilot_policy) row.copilot_policy_json = record.copilot_policy->serialize();
    return store::save_sync_row(c, row);
}

// `OrderedJson` keeps the insertion order of the fields. Absent texts are written as null rather
// than omitted.
json::OrderedJson DeviceSyncStatus::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["state"] = std::string(to_text(state));
    out["detail"] = text_or_null(detail);
    out["organizationName"] = text_or_null(organization_name);
    out["tools"] = tool_config::reports_to_json(tools);
    out["lastCheckedAt"] = text_or_null(last_checked_at);
    out["preparing"] = preparing;
    if (desktop) {
        // Only `user_can_quit` of the desktop behaviour is shown.
        out["desktop"] = json::OrderedJson{{"userCanQuit", desktop->user_can_quit}};
    } else {
        out["desktop"] = nullptr;
    }
    return out;
}

std::expected<DeviceSyncStatus, std::string> current_status(infrastructure::sqlite::DesktopDatabase& db) {
    return db.with_connection([](Connection& c) -> std::expected<DeviceSyncStatus, std::string> {
        auto name = store::organization_name(c);
        HALVIX_TRY(name);
        auto record = load_record(c);
        HALVIX_TRY(record);
        DeviceSyncStatus status;
        status.organization_name = std::move(*name);
        // Without a stored record the status has only the organisation name; the other fields keep
        // their defaults.
        if (!*record) return status;
        SyncRecord& r = **record;
        status.state = r.state;
        status.detail = std::move(r.detail);
        status.tools = std::move(r.tools);
        status.last_checked_at = std::move(r.checked_at);
        status.preparing = r.state == SyncState::Preparing;
        status.desktop = r.desktop;
        status.cowork_content_capture = std::move(r.cowork_content_capture);
        status.copilot_policy = std::move(r.copilot_policy);
        return status;
    });
}

std::expected<void, std::string> on_signed_in(infrastructure::sqlite::DesktopDatabase& db) {
    return db.with_connection([](Connection& c) -> std::expected<void, std::string> {
        auto record = load_record(c);
        HALVIX_TRY(record);
        if (!*record) return {};
        SyncRecord r = std::move(**record);
        // A signed-out record becomes preparing with its detail cleared. Any other state is saved
        // only when it holds a capture list or a Copilot policy.
        if (r.state == SyncState::SignedOut) {
            r.state = SyncState::Preparing;
            r.detail.reset();
        } else if (!r.cowork_content_capture && !r.copilot_policy) {
            return {};
        }
        // The capture list and Copilot policy are always dropped at sign-in.
        r.cowork_content_capture.reset();
        r.copilot_policy.reset();
        return save_record(c, r);
    });
}

// Raises the sign-out count first, on the same connection as the clean-up. From that point any
// running session's `write` returns Stale. Tool settings are reverted only when tool paths were
// detected, while the database clean-up runs either way. A failed detection is still returned as
// the error once the database clean-up has succeeded.
std::expected<void, std::string> sign_out_cleanup(infrastructure::sqlite::DesktopDatabase& db) {
    auto paths = tool_config::ToolPaths::detect();
    auto result = db.with_connection([&](Connection& c) -> std::expected<void, std::string> {
        HALVIX_TRY(store::increment_sign_out_count(c));
        if (paths) {
            (void)tool_config::revert_all(c, *paths);
            tool_config::copilot::remove_token_file(paths->copilot_token_file);
        }
        if (auto r = store::delete_tokens(c); !r) return r;
        if (auto r = store::forget_registration(c); !r) return r;
        return store::delete_sync_row(c);
    });
    if (!result) return result;
    HALVIX_TRY(paths);
    return {};
}

}  // namespace halvix::application::manager_sync::device_sync
