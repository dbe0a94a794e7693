/*
 * Resolves the desktop services' fallbacks: an injected opener or administrator runner when set,
 * otherwise the system's; the data folder from the override, otherwise the platform data folder
 * joined with the application identifier; and windows by label.
 */
#include "application/handle/desktop_services.hpp"

#include "application/handle/app_config/config.hpp"
#include "common/try.hpp"
#include "platform/admin_prompt.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"

namespace halvix::application::handle {

const platform::opener::Opener& DesktopServices::url_opener() const {
    return opener ? *opener : platform::opener::system_opener();
}

const platform::admin_prompt::Runner& DesktopServices::admin_runner() const {
    return admin_prompt ? *admin_prompt : platform::admin_prompt::system_runner();
}

std::expected<std::filesystem::path, std::string> DesktopServices::app_data_dir() const {
    if (!app_data_dir_override.empty()) return app_data_dir_override;
    auto data = platform::paths::data_dir();
    HALVIX_TRY(data);
    return *data / std::string(handle::app_config::kIdentifier);
}

std::shared_ptr<WindowService> DesktopServices::window(std::string_view label) const {
    // Only the main window can match; any other label, or a missing main window, gives null.
    if (main_window && main_window->label() == label) return main_window;
    return nullptr;
}

}  // namespace halvix::application::handle
