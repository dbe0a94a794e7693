#pragma once
// Self-test of the login item, run by the started application when it is given
// "--autostart-smoke": the login item is toggled, read back and restored to the
// state it had before.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/handle/desktop_services.hpp"
#include "common/json.hpp"

namespace halvix::application::desktop_runtime {

inline constexpr std::string_view kAutostartSmokeOption = "--autostart-smoke";
inline constexpr std::string_view kAutostartNotConfirmed = "自動起動設定の切替または復元を確認できませんでした";
inline constexpr std::string_view kNoLoginItem = "the login item is not available";

// True when an argument (the program name included) is exactly "--autostart-smoke".
bool is_autostart_smoke(const std::vector<std::string>& args);

// {"initialEnabled","restored":true,"restoredEnabled","toggledEnabled"}, or the error text.
std::expected<common::json::Json, std::string> run_autostart_smoke(const handle::AppHandle& app);
std::expected<common::json::Json, std::string> run_autostart_smoke_with(handle::LoginItemService& login_item);

}  // namespace halvix::application::desktop_runtime
