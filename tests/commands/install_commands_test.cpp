// The install commands through the dispatcher, on the policy a device sync
// stored: the Cowork configuration profile handed to the opener, and GitHub
// Copilot's managed settings through a scripted administrator prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/cowork_profile.hpp"
#include "application/desktop_shell/tray/status.hpp"
#include "commands/desktop_fixture.hpp"
#include "platform/paths.hpp"

namespace halvix::commands {
namespace {

namespace fs = std::filesystem;
namespace copilot = application::tool_config::copilot;
using application::manager_sync::device_sync::SyncRecord;
using application::manager_sync::device_sync::SyncState;
using application::tool_config::ContentCapture;
using FakeAdminPrompt = test_support::FakeAdminPrompt;

// Tests the two tray install commands through the dispatcher, driven by the sync record that
// store_policies writes and the commands read back. After each call the tests look at the file
// system, the fake opener's requests, the scripted administrator prompt's runs and the recorder's
// events to see what the call did. state_changed_events drains the recorder with a zero wait, so
// each call to it counts only the events since the previous drain, which lets the Copilot loop
// check every case on its own. The profile and managed-settings paths come from the fixture's home
// and the platform's system path.
class InstallCommands : public test::desktop::DesktopFixture {
protected:
    // A record of a finished sync with the Cowork capture list and the Copilot policy.
    void store_policies(bool cowork, bool copilot_policy) {
        // The record is a finished sync; a policy whose flag is false stays unset, so the record
        // stands for a sync that brought no such policy.
        SyncRecord record;
        record.state = SyncState::Ready;
        record.checked_at = "2026-01-01T00:00:00Z";
        if (cowork) record.cowork_content_capture = std::vector{ContentCapture::UserPrompts, ContentCapture::ToolDetails};
        if (copilot_policy) record.copilot_policy = test_support::copilot_policy(true);
        store_sync_record(record);
    }

    std::size_t state_changed_events() {
        std::size_t count = 0;
        while (auto e = recorder->next_event(std::chrono::milliseconds(0))) count += e->name == "tray-state-changed";
        return count;
    }

    fs::path profile_file() { return home.home() / "app-data" / "profiles" / "Halvix-Cowork.mobileconfig"; }
    fs::path managed_settings() { return platform::paths::system_path(copilot::kManagedSettingsFile); }
};

TEST_F(InstallCommands, WithoutAStoredPolicyNothingIsInstalled) {
    const std::string no_cowork = "error: " + std::string(application::desktop_shell::tray::kNoCoworkPolicy);
    const std::string no_copilot = "error: " + std::string(application::desktop_shell::tray::kNoCopilotPolicy);
    // Before any sync; after a sync without these policies; with a record that cannot be read.
    EXPECT_EQ(call("tray_install_cowork_profile"), no_cowork);
    EXPECT_EQ(call("tray_install_copilot_settings"), no_copilot);
    store_policies(false, false);
    EXPECT_EQ(call("tray_install_cowork_profile"), no_cowork);
    EXPECT_EQ(call("tray_install_copilot_settings"), no_copilot);
    store_policies(true, true);
    // Rewrites the stored state to a value that is not a SyncState, so the record cannot be read
    // and both commands must answer as if no policy were stored.
    refuse("UPDATE desktop_device_sync SET state = 'unknown-state'");
    EXPECT_EQ(call("tray_install_cowork_profile"), no_cowork);
    EXPECT_EQ(call("tray_install_copilot_settings"), no_copilot);

    // None of the three rounds may leave a profile, an open request, a prompt run or an event.
    EXPECT_FALSE(fs::exists(profile_file()));
    EXPECT_TRUE(shell.opener->requests().empty());
    EXPECT_TRUE(shell.admin_prompt->runs().empty());
    EXPECT_EQ(recorder->event_count(), 0U);
}

TEST_F(InstallCommands, CoworkProfile) {
    store_policies(true, false);
    // A successful install answers JSON null.
    EXPECT_EQ(call("tray_install_cowork_profile"), "null");
    ASSERT_TRUE(fs::exists(profile_file()));
    std::ifstream in(profile_file());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("userPrompts"), std::string::npos);
    // The order is checked too: the profile file is opened first, then the profiles pane.
    EXPECT_EQ(shell.opener->requests(),
              (std::vector<std::string>{"open_file " + profile_file().string(),
                                        "open_url " + std::string(application::tool_config::cowork_profile::kProfilesPaneUrl)}));
    EXPECT_EQ(recorder->event_count(), 0U);

    // The profile cannot be opened: the opener's text.
    shell.opener->fail("open_file", "no application for .mobileconfig");
    EXPECT_EQ(call("tray_install_cowork_profile"),
              "error: プロファイルを開けませんでした: no application for .mobileconfig");
    // The folder cannot be made: the system's text.
    fs::create_directories(home.home() / "blocked");
    // A regular file where the folder should be makes the folder's creation fail; only the prefix
    // is compared because the system's wording varies.
    std::ofstream(home.home() / "blocked" / "app-data") << "a file, not a folder";
    app.desktop.app_data_dir_override = home.home() / "blocked" / "app-data";
    const std::string answer = call("tray_install_cowork_profile");
    EXPECT_TRUE(answer.starts_with("error: ")) << answer;
    // The blocking pool is gone: its text.
    app.desktop.app_data_dir_override = home.home() / "app-data";
    // The override is restored first so that only the stopped pool can make the call fail.
    app.blocking->shutdown();
    EXPECT_EQ(call("tray_install_cowork_profile"), "error: background task was cancelled");
    EXPECT_EQ(recorder->event_count(), 0U);
}

TEST_F(InstallCommands, CopilotSettingsOutcomes) {
    store_policies(false, true);
    struct Case {
        const char* name;
        FakeAdminPrompt::Answer answer;
        std::string reply;
        std::size_t events;
    };
    // Only a confirmed install sends a state-changed event; every outcome runs the prompt exactly
    // once with the fixed prompt text.
    const std::vector<Case> cases = {
        {"the user confirms", FakeAdminPrompt::confirmed(), "\"installed\"", 1},
        {"the user dismisses the prompt", FakeAdminPrompt::dismissed(), "\"cancelled\"", 0},
        {"wrong or non-administrator credentials", FakeAdminPrompt::denied(), "\"notAdmin\"", 0},
        {"the command fails", FakeAdminPrompt::failed("mv: permission denied\n"),
         "error: 設定を書き込めませんでした: mv: permission denied", 0},
        {"the prompt cannot be shown", FakeAdminPrompt::unavailable("osascript is missing"),
         "error: パスワードの確認を開けませんでした: osascript is missing", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case scripts a single answer; before lets the checks look at just the run this call
        // adds.
        shell.admin_prompt->script({c.answer});
        const auto before = shell.admin_prompt->runs().size();
        EXPECT_EQ(call("tray_install_copilot_settings"), c.reply);
        EXPECT_EQ(state_changed_events(), c.events);
        const auto runs = shell.admin_prompt->runs();
        ASSERT_EQ(runs.size(), before + 1);
        EXPECT_EQ(runs.back().prompt, copilot::kPromptText);
        // The administrator's command writes the managed settings under the system root.
        EXPECT_NE(runs.back().command.find(managed_settings().string()), std::string::npos);
    }

    // An unreadable existing file and a translocated copy stop before the prompt.
    fs::create_directories(managed_settings().parent_path());
    // A JSON array in place of the settings object makes the command refuse to overwrite the file.
    std::ofstream(managed_settings()) << "[1, 2]";
    const auto before = shell.admin_prompt->runs().size();
    EXPECT_EQ(call("tray_install_copilot_settings"),
              "error: 既存の managed-settings.json を読めないため、書き込みませんでした");
    fs::remove(managed_settings());
    {
        // For the block's lifetime the executable appears to run from an AppTranslocation folder,
        // which is not a stable location.
        const platform::paths::ScopedExecutablePath moved(
            "/private/var/folders/x/AppTranslocation/ABC/d/Halvix.app/Contents/MacOS/halvix");
        EXPECT_EQ(call("tray_install_copilot_settings"), "error: " + std::string(copilot::kNotStableLocation));
    }
    // Neither refusal reached the prompt, and neither sent an event.
    EXPECT_EQ(shell.admin_prompt->runs().size(), before);
    EXPECT_EQ(state_changed_events(), 0U);
}

}  // namespace
}  // namespace halvix::commands
