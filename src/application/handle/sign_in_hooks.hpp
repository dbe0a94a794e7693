#pragma once
// What the sign-in and the sign-out call in the parts of the application built
// on top of them (device sync, tool search, the AI tools' settings), and the
// limits of a browser sign-in. The desktop shell fills these in when it
// assembles the application; an empty hook is skipped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::application::handle {

struct AppHandle;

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

// One AI tool whose written settings could not be reverted at sign-out: `tool`
// is the tool's id ("claude-code", "codex", "gemini-cli"), or "all" when the
// tools could not be located; `message` the error text, unchanged.
struct RevertFailure {
    std::string tool;
    std::string message;

    friend bool operator==(const RevertFailure&, const RevertFailure&) = default;
};

struct SignOutHooks {
    // First step of a sign-out, before anything else: reverts the telemetry
    // settings written into the AI tools (`revert_tool_settings` in sign_out.hpp
    // is the real one) and lists the tools for which that failed. An error stops
    // the sign-out at once with the user still signed in. Empty: nothing to list.
    std::function<std::expected<std::vector<RevertFailure>, std::string>(const AppHandle&)> revert_tools;
    // Device sync's clean-up once the stored session was deleted (or its
    // deletion failed): forgets the device's registration, tokens and sync record
    // and makes a device sync still running harmless. The result is ignored.
    std::function<std::expected<void, std::string>(infrastructure::sqlite::DesktopDatabase&)> sign_out_cleanup;
};

// Limits of one browser sign-in.
struct SignInLimits {
    // Total wait for the browser to come back, from the start of the wait.
    std::chrono::milliseconds callback_timeout{std::chrono::seconds(300)};
    // Pause between polls when no connection waits (also how soon a cancel is seen).
    std::chrono::milliseconds poll_interval{50};
    // Read time-out of each connection to the listener.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
    // Whole-request time-out of each request to the identity provider and the
    // manager: the code exchange, token refresh, end-session and userinfo.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
};

}  // namespace halvix::application::handle
