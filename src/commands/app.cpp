/*
 * Answers the page's app commands: metadata about the running build, the platform name, and the
 * start and abort of an update install through the sign-in flow gate. Metadata comes from the
 * registered configuration when there is one.
 */
#include "commands/app.hpp"

#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/sign_in/connector_oauth.hpp"

namespace halvix::commands::app {

using common::json::OrderedJson;

OrderedJson AppMetadata::to_json() const {
    OrderedJson json = OrderedJson::object();
    json["version"] = version;
    json["isPackaged"] = is_packaged;
    json["autoUpdate"] = auto_update;
    return json;
}

AppMetadata metadata(const application::handle::app_config::AppConfig& config) {
    // is_packaged is always true here, while auto_update follows the configuration.
    return AppMetadata{.version = std::string(config.version), .is_packaged = true, .auto_update = config.auto_update()};
}

Result get_metadata(const application::handle::AppHandle& app, const Args&) {
    if (app.config) return metadata(*app.config).to_json();
    // Without a registered record the compiled-in one answers; one that does
    // not build has no usable updater.
    auto built = application::handle::app_config::build();
    if (built) return metadata(*built).to_json();
    // When the compiled-in record also fails to build, only the version is reported, and the other
    // fields keep AppMetadata's defaults.
    return AppMetadata{.version = std::string(application::handle::app_config::kVersion)}.to_json();
}

Result system_get_platform(const application::handle::AppHandle&, const Args&) { return OrderedJson(kDesktopPlatform); }

Result update_install_begin(const application::handle::AppHandle& app, const Args&) {
    // The gate decides whether the install may begin, using the current sign-in and connector
    // OAuth state. Its answer is returned to the page as JSON.
    return OrderedJson(app.flow_gate->try_begin_update_install(*app.auth, *app.connector_oauth));
}

Result update_install_abort(const application::handle::AppHandle& app, const Args&) {
    app.flow_gate->update_install_abort();
    // The page receives null whatever state the gate was in.
    return OrderedJson(nullptr);
}

}  // namespace halvix::commands::app
