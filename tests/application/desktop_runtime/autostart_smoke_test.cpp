// The login-item self-test, on the real autostart entry in a temporary
// configuration folder and on fakes for the states a desktop can get into.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "application/desktop_shell/desktop_integration.hpp"
#include "application/desktop_runtime/autostart_smoke.hpp"
#include "common/json.hpp"
#include "support/fake_shell.hpp"
#include "support/scoped_temp_dir.hpp"

namespace {

using namespace halvix::application;
using halvix::test_support::FakeLoginItem;
using halvix::test_support::ScopedTempDir;
namespace runtime = halvix::application::desktop_runtime;
namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only an argument exactly equal to "--autostart-smoke", at any position including the first,
// selects the self-test; a form with "=1", a longer name or different case does not.
TEST(AutostartSmoke, SelectedOnlyByTheWholeOption) {
    struct Case {
        std::vector<std::string> args;
        bool selected;
    };
    const std::vector<Case> cases{
        {{"halvix"}, false},
        {{"halvix", "--autostart-smoke"}, true},
        {{"halvix", "--hidden-startup", "--autostart-smoke", "x"}, true},
        {{"--autostart-smoke"}, true},  // the program name counts too
        {{"halvix", "--autostart-smoke=1"}, false},
        {{"halvix", "--autostart-smoke-now"}, false},
        {{"halvix", "--AUTOSTART-SMOKE"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(runtime::is_autostart_smoke(c.args), c.selected);
}

// Uses the real XdgAutostart inside the temporary folder. Starting disabled, the run toggles the
// entry on and restores it to off; starting enabled, it toggles it off and must restore the file
// byte for byte.
TEST(AutostartSmoke, TogglesTheAutostartEntryAndRestoresIt) {
    ScopedTempDir tmp;
    const fs::path entry = tmp / "autostart" / "cloud.halvix.desktop.v2.desktop";
    desktop_shell::desktop_integration::XdgAutostart login_item(entry, "/opt/Halvix/halvix");

    auto report = runtime::run_autostart_smoke_with(login_item);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(halvix::common::json::dump_compact(*report),
              R"({"initialEnabled":false,"restored":true,"restoredEnabled":false,"toggledEnabled":true})");
    // Restoring the disabled state leaves no entry file.
    EXPECT_FALSE(fs::exists(entry));

    ASSERT_TRUE(login_item.enable().has_value());
    const std::string before = read_file(entry);
    report = runtime::run_autostart_smoke_with(login_item);
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(halvix::common::json::dump_compact(*report),
              R"({"initialEnabled":true,"restored":true,"restoredEnabled":true,"toggledEnabled":false})");
    // Byte-identical to the entry as it was before the run.
    EXPECT_EQ(read_file(entry), before);
}

// Accepts every request and never changes.
class StuckLoginItem final : public handle::LoginItemService {
public:
    // enable and disable never change this, so every check after a toggle sees the initial state.
    bool enabled = false;
    std::vector<std::string> calls;
    std::expected<void, std::string> enable() override {
        calls.emplace_back("enable");
        return {};
    }
    std::expected<void, std::string> disable() override {
        calls.emplace_back("disable");
        return {};
    }
    std::expected<bool, std::string> is_enabled() override {
        calls.emplace_back("is_enabled");
        return enabled;
    }
};

TEST(AutostartSmoke, FailuresAndAnItemThatCannotBeToggled) {
    StuckLoginItem stuck;
    // The sequence is read, enable, read (still false, so not confirmed), disable to restore, then
    // a final read; the error is kAutostartNotConfirmed.
    EXPECT_EQ(runtime::run_autostart_smoke_with(stuck).error(), runtime::kAutostartNotConfirmed);
    EXPECT_EQ(stuck.calls, (std::vector<std::string>{"is_enabled", "enable", "is_enabled", "disable", "is_enabled"}));

    struct Case {
        const char* failing;
        bool initially_enabled;
        std::vector<std::string> requests;
    };
    // The fake fails the named request. A failing first read stops at once, while a failing toggle
    // is still followed by the opposite toggle and a check.
    const std::vector<Case> cases{
        {"is_enabled", false, {"is_enabled"}},
        // A failed toggle is reported after the item was restored anyway.
        {"enable", false, {"is_enabled", "enable", "disable", "is_enabled"}},
        {"disable", true, {"is_enabled", "disable", "enable", "is_enabled"}},
    };
    for (const auto& c : cases) {
        FakeLoginItem item;
        item.enabled = c.initially_enabled;
        item.fail(c.failing, std::string("refused: ") + c.failing);
        EXPECT_EQ(runtime::run_autostart_smoke_with(item).error(), std::string("refused: ") + c.failing);
        EXPECT_EQ(item.requests(), c.requests) << c.failing;
    }

    // Restoring that fails: its own text.
    class FailingRestore final : public handle::LoginItemService {
    public:
        // Enabling works and disabling always fails, so the toggle is confirmed, the restore
        // fails, and the restore's own text becomes the error.
        bool enabled = false;
        int disables = 0;
        std::expected<void, std::string> enable() override {
            enabled = true;
            return {};
        }
        std::expected<void, std::string> disable() override { return std::unexpected(std::string("cannot remove")); }
        std::expected<bool, std::string> is_enabled() override { return enabled; }
    } failing_restore;
    EXPECT_EQ(runtime::run_autostart_smoke_with(failing_restore).error(), "cannot remove");

    handle::AppHandle without;
    // A default AppHandle has no login item, so the run returns kNoLoginItem.
    EXPECT_EQ(runtime::run_autostart_smoke(without).error(), runtime::kNoLoginItem);
}

}  // namespace
