/*
 * Builds the panel's status in two stages: status() gathers Observations from the tool paths, the
 * stored device-sync status and the copilot and cowork probes, and compose() turns them into
 * ordered TrayTool rows without reading anything itself, so it can be fed observations built by
 * hand. Rows come from the fixed tool list first, then the cowork row is slotted in and the
 * copilot row is appended. The small readers share read_sync_status and its fallbacks: an
 * unreadable status lets the user quit and makes the policy readers return their fixed texts.
 */
#include "application/desktop_shell/tray/status.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <utility>

#include "application/handle/blocking_pool.hpp"
#include "platform/paths.hpp"

namespace halvix::application::desktop_shell::tray {

namespace {

namespace fs = std::filesystem;
using common::json::OrderedJson;
using tool_config::Tool;
using tool_config::ToolState;
using tool_config::needs_attention;
namespace copilot = tool_config::copilot;
namespace cowork = tool_config::cowork;

struct RowName {
    Tool tool;
    std::string_view label;
};

// Fixed order of the plain tool rows; compose keeps this order and relies on Tool::ClaudeCode
// being first when it places the cowork row right after it.
constexpr std::array<RowName, 3> kToolRows{{
    {Tool::ClaudeCode, "Claude Code"},
    {Tool::Codex, "Codex"},
    {Tool::GeminiCli, "Gemini CLI"},
}};

bool contains(const std::vector<tool_config::ContentCapture>& list, tool_config::ContentCapture item) {
    return std::ranges::find(list, item) != list.end();
}

}  // namespace

// report is always written, as null when absent. The boolean flags are written only when true and
// the optionals only when set, so the page sees a false flag and an unset one the same way.
OrderedJson TrayTool::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["id"] = id;
    json["label"] = label;
    json["report"] = report ? report->to_json() : OrderedJson(nullptr);
    if (content_capture) json["contentCapture"] = *content_capture;
    if (profile_needed) json["profileNeeded"] = true;
    if (policy_captures_prompts) json["policyCapturesPrompts"] = *policy_captures_prompts;
    if (settings_needed) json["settingsNeeded"] = true;
    if (settings) json["settings"] = copilot::to_text(*settings);
    if (token_missing) json["tokenMissing"] = true;
    if (settings_blocked) json["settingsBlocked"] = *settings_blocked;
    return json;
}

OrderedJson TrayStatus::to_json() const {
    OrderedJson json = OrderedJson::object();
    OrderedJson rows = OrderedJson::array();
    for (const TrayTool& tool : tools) rows.push_back(tool.to_json());
    json["tools"] = std::move(rows);
    json["userCanQuit"] = user_can_quit;
    json["deviceLabel"] = kDeviceLabel;
    json["sync"] = sync ? *sync : OrderedJson(nullptr);
    return json;
}

TrayStatus compose(const Observations& observed) {
    const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& sync = observed.sync;
    // A desktop section in the stored status means a policy applies, which turns the tool list
    // below into an allow-list of tools that have a report.
    const bool policy_applied = sync && sync->desktop.has_value();

    std::vector<TrayTool> rows;
    bool has_claude_code = false;
    for (const RowName& row : kToolRows) {
        const tool_config::ToolReport* report = nullptr;
        if (sync) {
            if (auto it = sync->tools.find(row.tool); it != sync->tools.end()) report = &it->second;
        }
        const bool in_use = observed.paths && observed.paths->is_in_use(row.tool);
        // A tool shows when it is in use on this machine or its synced report needs attention;
        // once a policy applies it must also have a report. Example: a tool in use, under a policy
        // with no report for it, is skipped; with no sync at all, being in use is enough.
        const bool present = in_use || (report != nullptr && needs_attention(report->state));
        const bool allowed = !policy_applied || report != nullptr;
        if (!present || !allowed) continue;
        TrayTool tool{.id = tool_config::to_text(row.tool), .label = row.label};
        if (report != nullptr) tool.report = *report;
        rows.push_back(std::move(tool));
        if (row.tool == Tool::ClaudeCode) has_claude_code = true;
    }

    std::optional<TrayTool> copilot_row;
    // Needs both a stored policy and an observation; status() only observes when the policy
    // exists, so without a sync there is never a copilot row.
    if (sync && sync->copilot_policy && observed.copilot) {
        const tool_config::CopilotPolicy& policy = *sync->copilot_policy;
        std::optional<copilot::SettingsState> attention;
        if (observed.copilot->settings == copilot::SettingsState::Missing ||
            observed.copilot->settings == copilot::SettingsState::Mismatch) {
            attention = observed.copilot->settings;
        }
        // Shown for settings needing attention, a missing token or an installed tool; the settings
        // fields below are filled only in the attention case.
        if (attention || observed.copilot_token_missing || observed.copilot_installed) {
            TrayTool tool{.id = "copilot", .label = "GitHub Copilot"};
            tool.content_capture = policy.capture.prompts;
            tool.token_missing = observed.copilot_token_missing;
            if (attention) {
                tool.settings_needed = true;
                tool.settings = attention;
                tool.policy_captures_prompts = policy.capture.prompts;
                tool.settings_blocked = observed.copilot_blocked;
            }
            copilot_row = std::move(tool);
        }
    }

    if (observed.cowork.installed) {
        const std::optional<std::vector<tool_config::ContentCapture>> stored =
            sync ? sync->cowork_capture : std::nullopt;
        TrayTool tool{.id = "cowork", .label = "Claude Cowork"};
        tool.profile_needed = observed.cowork.needs_profile(stored);
        const auto& seen = observed.cowork.content_capture;
        // Unlike the other optionals this is always set here: true only when the observed list
        // exists and holds "userPrompts", false when the list is absent.
        tool.content_capture = seen && std::ranges::find(*seen, "userPrompts") != seen->end();
        if (stored && tool.profile_needed) {
            tool.policy_captures_prompts = contains(*stored, tool_config::ContentCapture::UserPrompts);
        }
        // Example: rows [A, B] with A the ClaudeCode row become [A, cowork, B]; rows [B] alone
        // become [cowork, B]. The copilot row is then appended last.
        rows.insert(has_claude_code ? rows.begin() + 1 : rows.begin(), std::move(tool));
    }

    if (copilot_row) rows.push_back(std::move(*copilot_row));

    TrayStatus status;
    status.tools = std::move(rows);
    status.user_can_quit = user_can_quit(sync);
    if (sync) status.sync = sync->json;
    return status;
}

std::optional<manager_sync::device_sync::DeviceSyncStatusView> read_sync_status(const handle::AppHandle& app) {
    // Both the database and the hook must exist; an exception from the hook and an empty result
    // both become none, so callers only ever see a missing status.
    if (!app.database || !app.manager_sync.current_status) return std::nullopt;
    try {
        auto status = app.manager_sync.current_status(*app.database);
        if (!status) return std::nullopt;
        return std::move(*status);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TrayStatus status(const handle::AppHandle& app) {
    Observations observed;
    if (auto paths = tool_config::ToolPaths::detect()) observed.paths = std::move(*paths);
    observed.sync = read_sync_status(app);
    if (observed.sync && observed.sync->copilot_policy) {
        observed.copilot = copilot::observe(*observed.sync->copilot_policy);
        if (observed.copilot) {
            const std::optional<fs::path> token_file = copilot::token_file_path();
            // The token counts as missing when no token file location is known or the file holds
            // no token valid at the current wall-clock time.
            observed.copilot_token_missing =
                !token_file || !copilot::read_valid_token(*token_file, app.wall_clock().now()).has_value();
            const bool attention = observed.copilot->settings == copilot::SettingsState::Missing ||
                                   observed.copilot->settings == copilot::SettingsState::Mismatch;
            // The executable location is checked only in the attention case, where the refusal is
            // shown with the settings fields; otherwise installation is probed only when the token
            // is present, since a missing token already makes compose show the row.
            if (attention) {
                if (auto executable = platform::paths::executable_path()) {
                    if (auto stable = copilot::check_stable_executable(*executable); !stable) {
                        observed.copilot_blocked = std::move(stable.error());
                    }
                }
            } else if (!observed.copilot_token_missing) {
                observed.copilot_installed = copilot::installed();
            }
        }
    }
    observed.cowork = cowork::observe();
    return compose(observed);
}

std::expected<TrayStatus, std::string> status_in_background(const handle::AppHandle& app) {
    if (!app.blocking) return std::unexpected(std::string(handle::kBlockingTaskCancelled));
    // The lambda holds its own copy of the handle; with no pool the reply is the cancellation
    // text, not a status computed on this thread.
    return app.blocking->run([app] { return status(app); });
}

bool user_can_quit(const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status) {
    if (!status || !status->desktop) return true;
    return status->desktop->user_can_quit;
}

bool behavior(const handle::AppHandle& app) { return user_can_quit(read_sync_status(app)); }

std::expected<std::vector<tool_config::ContentCapture>, std::string> cowork_profile_items(
    const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status) {
    if (status && status->cowork_capture) return *status->cowork_capture;
    return std::unexpected(std::string(kNoCoworkPolicy));
}

std::expected<tool_config::CopilotPolicy, std::string> copilot_install_policy(
    const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status) {
    if (status && status->copilot_policy) return *status->copilot_policy;
    return std::unexpected(std::string(kNoCopilotPolicy));
}

}  // namespace halvix::application::desktop_shell::tray
