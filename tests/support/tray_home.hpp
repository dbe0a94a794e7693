#pragma once
// A fixture machine for the panel's status: a HOME, a data folder, an empty
// PATH, a system root (for /Applications and /Library) and the running
// executable's path, each of its own; helpers that make the AI tools look in
// use, Claude Desktop and GitHub Copilot installed, the Copilot token file and
// managed settings present; and a device-sync status served through the
// manager-sync hook of an application handle with a real database.
//
// Changes the environment (HOME, PATH, XDG_DATA_HOME, ...): not for use while
// other threads read it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/handle/manager_sync_hooks.hpp"
#include "application/manager_sync/device_sync/status_view.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "platform/paths.hpp"
#include "support/fresh_database.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_support {

class TrayHome {
public:
    // The executable lies inside /Applications unless `executable` says otherwise.
    explicit TrayHome(std::filesystem::path executable = "/Applications/Halvix.app/Contents/MacOS/halvix");
    ~TrayHome();
    TrayHome(const TrayHome&) = delete;
    TrayHome& operator=(const TrayHome&) = delete;

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] const std::filesystem::path& system_root() const { return system_root_; }

    // Makes the tool count as in use (its folder with a project or session).
    void use(application::tool_config::Tool tool) const;
    void install_claude_desktop() const;
    void install_copilot() const;
    // The Copilot token file with this token, valid for `valid_for_seconds`
    // from now (negative: expired).
    void write_copilot_token(std::string_view token, long long valid_for_seconds) const;
    // Copilot's managed settings as the policy expects them ("ok").
    void write_copilot_settings(const application::tool_config::CopilotPolicy& policy) const;
    // Claude Desktop's managed preference "otlpContentCapture" (machine-wide).
    void write_cowork_capture(const std::vector<std::string>& items) const;

    // A handle with a database of its own whose manager-sync hook answers
    // `status` (none: the read fails).
    application::handle::AppHandle app(std::optional<application::manager_sync::device_sync::DeviceSyncStatusView> status) const;

private:
    FreshDatabase fresh_;
    std::filesystem::path home_;
    std::filesystem::path system_root_;
    struct Saved;
    std::unique_ptr<Saved> saved_;
    std::unique_ptr<platform::paths::ScopedSystemRoot> root_guard_;
    std::unique_ptr<platform::paths::ScopedExecutablePath> executable_guard_;
};

// A device-sync status as manager sync writes it for the page: the seven keys
// (state, detail, organizationName, tools, lastCheckedAt, preparing, desktop).
struct SyncStatusSpec {
    std::string state = "preparing";
    std::optional<std::string> detail{};
    application::tool_config::ReportsMap tools{};
    std::optional<std::string> checked_at{};
    std::optional<application::tool_config::DesktopBehavior> desktop{};
    std::optional<std::vector<application::tool_config::ContentCapture>> cowork_capture{};
    std::optional<application::tool_config::CopilotPolicy> copilot_policy{};
};
application::manager_sync::device_sync::DeviceSyncStatusView sync_status(const SyncStatusSpec& spec);

// A Copilot policy with an allowed https endpoint.
application::tool_config::CopilotPolicy copilot_policy(bool capture_prompts);

}  // namespace halvix::test_support
