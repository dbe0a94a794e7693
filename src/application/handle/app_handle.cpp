/*
 * Forwards a log line to the handle's application log, stamped by the handle's clock, and drops it
 * when no log is set.
 */
#include "application/handle/app_handle.hpp"

#include <utility>

namespace halvix::application::handle {

void log(const AppHandle& app, infrastructure::logging::Level level, std::string_view message,
         std::optional<common::json::Json> context) noexcept {
    if (app.log) infrastructure::logging::push(*app.log, app.wall_clock(), level, message, std::move(context));
}

}  // namespace halvix::application::handle
