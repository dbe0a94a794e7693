/*
 * Spots the self-test option among the arguments and runs the login-item test: it reads the state,
 * flips it, reads it back, restores it and reads it again. A report comes back only when the flip
 * took effect and the original state returned.
 */
#include "application/desktop_runtime/autostart_smoke.hpp"

#include <optional>

#include "common/try.hpp"

namespace halvix::application::desktop_runtime {

bool is_autostart_smoke(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == kAutostartSmokeOption) return true;
    }
    return false;
}

std::expected<common::json::Json, std::string> run_autostart_smoke(const handle::AppHandle& app) {
    // Without a login item service, the test fails at once with kNoLoginItem.
    if (!app.desktop.login_item) return std::unexpected(std::string(kNoLoginItem));
    return run_autostart_smoke_with(*app.desktop.login_item);
}

std::expected<common::json::Json, std::string> run_autostart_smoke_with(handle::LoginItemService& login_item) {
    auto initial = login_item.is_enabled();
    HALVIX_TRY(initial);

    // Toggle, then read it back.
    std::optional<std::string> toggle_failure;
    // toggled starts at the initial value, so if the toggle never takes effect, the confirmation
    // check fails.
    bool toggled = *initial;
    if (auto switched = *initial ? login_item.disable() : login_item.enable(); !switched) {
        toggle_failure = std::move(switched.error());
    } else if (auto now = login_item.is_enabled(); !now) {
        toggle_failure = std::move(now.error());
    } else {
        toggled = *now;
    }

    // Restore, always, and read the state even when restoring failed.
    auto restoring = *initial ? login_item.enable() : login_item.disable();
    auto restored = login_item.is_enabled();

    // The toggle's error wins, then the restore's, then the final read's; the restore has run in
    // every case.
    if (toggle_failure) return std::unexpected(std::move(*toggle_failure));
    HALVIX_TRY(restoring);
    HALVIX_TRY(restored);
    // Example: initial true, toggled false, restored true passes; a toggled true or a restored
    // false fails.
    if (toggled == *initial || *restored != *initial) return std::unexpected(std::string(kAutostartNotConfirmed));
    return common::json::Json{{"initialEnabled", *initial},
                              {"restored", true},
                              {"restoredEnabled", *restored},
                              {"toggledEnabled", toggled}};
}

}  // namespace halvix::application::desktop_runtime
