#pragma once
// What the sign-in calls in the parts of the application built on top of it
// (device sync, tool search), and the limits of a browser sign-in. The desktop
// shell fills these in when it assembles the application; an empty hook is
// skipped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::application {
struct AppHandle;
}

namespace halvix::application::auth {

struct SignInHooks {
    // After a completed sign-in, before "auth-callback-success": device sync
    // marks its record as preparing. The result is ignored.
    std::function<std::expected<void, std::string>(infrastructure::sqlite::DesktopDatabase&)> on_signed_in;
    // One device sync, run as a detached background task after
    // "auth-callback-success"; its result is dropped.
    std::function<void(const AppHandle&)> sync_now;
    // Starts the tool-search warm-up of one MCP server in the background and
    // returns at once; called for every server with dynamic search after the
    // session is stored.
    std::function<void(const AppHandle&, std::int64_t server_id)> start_warm;
};

// Limits of one browser sign-in.
struct SignInLimits {
    // Total wait for the browser to come back, from the start of the wait.
    std::chrono::milliseconds callback_timeout{std::chrono::seconds(300)};
    // Pause between polls when no connection waits (also how soon a cancel is seen).
    std::chrono::milliseconds poll_interval{50};
    // Read time-out of each connection to the listener.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
    // Whole-request time-out of each request of the code exchange.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
};

}  // namespace halvix::application::auth
