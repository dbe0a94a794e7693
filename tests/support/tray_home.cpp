/*
 * Builds a throwaway machine for tray tests: the constructor makes a fresh folder holding home,
 * bin and system folders, then points the environment and the platform path overrides at them.
 * `saved_` and the two guards live as long as the TrayHome, and members are destroyed in reverse
 * order, so the executable override, then the system root, then the environment are put back
 * before `fresh_` goes. The helpers place folders and files under `home_` or `system_root_`; the
 * token and settings writers ask the application for their paths and contents, so they only hit
 * the fixture while the guards are active.
 */
#include "support/tray_home.hpp"

#include <fstream>
#include <stdexcept>

#include "application/tool_config/copilot.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::test_support {

namespace fs = std::filesystem;
using application::tool_config::Tool;
using common::json::OrderedJson;

namespace {

// Creates missing parent folders first, truncates any old file and writes the bytes unchanged; a
// failed open or write shows up as a bad stream and throws with the file name.
void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// One aggregate for every overridden variable, so all are set together and restored together when
// `saved_` is destroyed.
struct TrayHome::Saved {
    ScopedEnv home;
    ScopedEnv path;
    ScopedEnv data;
    ScopedEnv gemini;
    ScopedEnv user;
};

// PATH holds only the new, empty bin folder, so no program of the real machine is found on it. The
// folders are made before the environment and guards point at them.
TrayHome::TrayHome(fs::path executable)
    : fresh_("halvix-tray-"), home_(fresh_.dir() / "home"), system_root_(fresh_.dir() / "system") {
    fs::create_directories(home_);
    fs::create_directories(fresh_.dir() / "bin");
    fs::create_directories(system_root_);
    saved_ = std::unique_ptr<Saved>(new Saved{
        ScopedEnv("HOME", home_.string()),
        ScopedEnv("PATH", (fresh_.dir() / "bin").string()),
        ScopedEnv("XDG_DATA_HOME", (fresh_.dir() / "data").string()),
        ScopedEnv("GEMINI_CLI_SYSTEM_SETTINGS_PATH", std::nullopt),
        ScopedEnv("USER", "tester"),
    });
    // Made after the environment overrides and before the executable override; the destructor
    // undoes them in the opposite order.
    root_guard_ = std::make_unique<platform::paths::ScopedSystemRoot>(system_root_);
    executable_guard_ = std::make_unique<platform::paths::ScopedExecutablePath>(std::move(executable));
}

// Defaulted here because `Saved` is only complete in this file, and the `unique_ptr<Saved>` member
// needs the full type to delete it.
TrayHome::~TrayHome() = default;

// Each tool gets its folder plus one placeholder subfolder ("p" or "s"), so its projects or
// sessions folder is not empty; a value outside the three cases does nothing.
void TrayHome::use(Tool tool) const {
    switch (tool) {
        case Tool::ClaudeCode:
            fs::create_directories(home_ / ".claude" / "projects" / "p");
            break;
        case Tool::Codex:
            fs::create_directories(home_ / ".codex" / "sessions" / "s");
            break;
        case Tool::GeminiCli:
            fs::create_directories(home_ / ".gemini");
            break;
    }
}

// Only an empty app bundle folder under the fake system root; nothing is put inside it.
void TrayHome::install_claude_desktop() const { fs::create_directories(system_root_ / "Applications" / "Claude.app"); }

void TrayHome::install_copilot() const { fs::create_directories(home_ / ".copilot"); }

// The expiry is now plus `valid_for_seconds` on the application's clock, e.g. -60 gives a token
// that expired a minute ago. Throws when no token path is known or when writing the file fails.
void TrayHome::write_copilot_token(std::string_view token, long long valid_for_seconds) const {
    const auto path = application::tool_config::copilot::token_file_path();
    if (!path) throw std::runtime_error("no token file path");
    const auto expiry = common::time::system_clock().now() + std::chrono::seconds(valid_for_seconds);
    auto written = application::tool_config::copilot::sync_token_file(*path, std::pair{std::string(token), expiry});
    if (!written) throw std::runtime_error(written.error());
}

// The content comes from the application's own `expected_settings` for this policy and the
// executable path set by the guard, so the file matches what the check compares against.
void TrayHome::write_copilot_settings(const application::tool_config::CopilotPolicy& policy) const {
    auto executable = platform::paths::executable_path();
    if (!executable) throw std::runtime_error(executable.error());
    auto expected = application::tool_config::copilot::expected_settings(policy, *executable);
    if (!expected) throw std::runtime_error(expected.error());
    write(platform::paths::system_path(application::tool_config::copilot::kManagedSettingsFile),
          common::json::dump_pretty(*expected));
}

// A plist with a single key whose string value is the items as compact JSON, e.g. {"a","b"}
// becomes ["a","b"].
void TrayHome::write_cowork_capture(const std::vector<std::string>& items) const {
    // The preference holds the list as JSON text.
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>otlpContentCapture</key>\n<string>" +
                             common::json::dump_compact(common::json::Json(items)) +
                             "</string>\n</dict>\n</plist>\n";
    write(system_root_ / "Library/Managed Preferences/com.anthropic.claudefordesktop.plist", text);
}

// The handle uses the fixture's shared database; the hook ignores the database it is given and
// answers the captured copy of `status`, or, when `status` is empty, fails with a fixed error
// message.
application::handle::AppHandle TrayHome::app(std::optional<application::manager_sync::device_sync::DeviceSyncStatusView> status) const {
    application::handle::AppHandle app;
    app.database = fresh_.shared_db();
    app.manager_sync.current_status =
        [status](infrastructure::sqlite::DesktopDatabase&) -> std::expected<application::manager_sync::device_sync::DeviceSyncStatusView, std::string> {
        if (!status) return std::unexpected(std::string("database lock poisoned"));
        return *status;
    };
    return app;
}

// Keys are inserted in the page's order; absent detail, check time and desktop become null,
// organizationName is always null, and "preparing" is true only when the state is exactly
// "preparing". The typed fields are copied from the same spec, so they agree with the JSON.
application::manager_sync::device_sync::DeviceSyncStatusView sync_status(const SyncStatusSpec& spec) {
    application::manager_sync::device_sync::DeviceSyncStatusView view;
    OrderedJson json = OrderedJson::object();
    json["state"] = spec.state;
    json["detail"] = spec.detail ? OrderedJson(*spec.detail) : OrderedJson(nullptr);
    json["organizationName"] = nullptr;
    json["tools"] = application::tool_config::reports_to_json(spec.tools);
    json["lastCheckedAt"] = spec.checked_at ? OrderedJson(*spec.checked_at) : OrderedJson(nullptr);
    json["preparing"] = spec.state == "preparing";
    if (spec.desktop) {
        OrderedJson desktop = OrderedJson::object();
        desktop["userCanQuit"] = spec.desktop->user_can_quit;
        json["desktop"] = std::move(desktop);
    } else {
        json["desktop"] = nullptr;
    }
    view.json = std::move(json);
    view.tools = spec.tools;
    view.desktop = spec.desktop;
    view.cowork_capture = spec.cowork_capture;
    view.copilot_policy = spec.copilot_policy;
    return view;
}

// Endpoint and protocol are fixed; only the prompt capture flag varies.
application::tool_config::CopilotPolicy copilot_policy(bool capture_prompts) {
    application::tool_config::CopilotPolicy policy;
    policy.endpoint = "https://otel.example.com/v1";
    policy.protocol = "http/protobuf";
    policy.capture.prompts = capture_prompts;
    return policy;
}

}  // namespace halvix::test_support
