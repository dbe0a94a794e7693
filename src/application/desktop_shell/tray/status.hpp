#pragma once
// The panel's status: one row per AI tool that matters on this machine, whether
// the user may quit, and the device-sync state, composed on every request from
// what the tools' files and settings show now and what the last device sync
// stored. Also the small readers of the stored status that the quit and
// install commands use.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/handle/manager_sync_hooks.hpp"
#include "application/manager_sync/device_sync/status_view.hpp"
#include "application/tool_config/copilot.hpp"
#include "application/tool_config/cowork.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"

namespace halvix::application::desktop_shell::tray {

inline constexpr std::string_view kDeviceLabel = "Mac";
inline constexpr std::string_view kNoCoworkPolicy = "組織の方針をまだ受け取っていません。しばらくしてからお試しください";
inline constexpr std::string_view kNoCopilotPolicy =
    "組織の方針に GitHub Copilot の設定がありません。しばらくしてからお試しください";

// One row of the panel.
struct TrayTool {
    std::string_view id;     // "claude-code", "cowork", "codex", "gemini-cli", "copilot"
    std::string_view label;  // "Claude Code", "Claude Cowork", "Codex", "Gemini CLI", "GitHub Copilot"
    std::optional<tool_config::ToolReport> report{};
    std::optional<std::string> settings_blocked{};
    bool profile_needed = false;
    bool settings_needed = false;
    bool token_missing = false;
    std::optional<bool> content_capture{};          // none: undetermined
    std::optional<bool> policy_captures_prompts{};  // none: undetermined
    std::optional<tool_config::copilot::SettingsState> settings{};

    bool operator==(const TrayTool&) const = default;

    // id, label, report, then contentCapture, profileNeeded, policyCapturesPrompts,
    // settingsNeeded, settings, tokenMissing, settingsBlocked, each only when set.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

struct TrayStatus {
    std::vector<TrayTool> tools;
    bool user_can_quit = true;
    std::optional<common::json::OrderedJson> sync;  // none: the status could not be read

    // {"tools", "userCanQuit", "deviceLabel": "Mac", "sync": status or null}.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

// What the status is made of; status() gathers it from the machine.
struct Observations {
    std::optional<tool_config::ToolPaths> paths;  // none: detection failed
    std::optional<manager_sync::device_sync::DeviceSyncStatusView> sync;     // none: unreadable
    tool_config::cowork::CoworkObservation cowork;
    // Gathered only when the status holds a Copilot policy.
    std::optional<tool_config::copilot::CopilotObservation> copilot;
    bool copilot_token_missing = false;
    std::optional<std::string> copilot_blocked;  // the executable-location refusal
    bool copilot_installed = false;
};

// The reply, from what was observed.
TrayStatus compose(const Observations& observed);

// The device-sync status through the manager-sync hook; none when it cannot be
// read (no database, no hook, or the read failed).
std::optional<manager_sync::device_sync::DeviceSyncStatusView> read_sync_status(const handle::AppHandle& app);

// Detects, reads and observes now, then composes. Never fails.
TrayStatus status(const handle::AppHandle& app);

// status() as one job of the blocking pool, waited for; the pool's failure
// text when the job failed or was cancelled (or there is no pool).
std::expected<TrayStatus, std::string> status_in_background(const handle::AppHandle& app);

// Whether the user may quit: true when the status cannot be read or holds no
// desktop behaviour, else its userCanQuit.
bool behavior(const handle::AppHandle& app);
bool user_can_quit(const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status);

// The stored Cowork capture list, or kNoCoworkPolicy.
std::expected<std::vector<tool_config::ContentCapture>, std::string> cowork_profile_items(
    const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status);

// A copy of the stored Copilot policy, or kNoCopilotPolicy.
std::expected<tool_config::CopilotPolicy, std::string> copilot_install_policy(
    const std::optional<manager_sync::device_sync::DeviceSyncStatusView>& status);

}  // namespace halvix::application::desktop_shell::tray
