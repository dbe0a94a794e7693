#pragma once
// The browser sign-in: `start_login` prepares one sign-in (manager and
// organisation, a loopback listener on 127.0.0.1 at a port the system assigns,
// PKCE verifier and challenge, state and nonce) and returns the manager's start
// address for the page to open; a background task then waits for the browser
// to come back to "http://127.0.0.1:{port}/callback", runs the code exchange and
// tells the page "auth-callback-success" or "auth-callback-error".
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "application/sign_in/auth/exchange.hpp"
#include "application/sign_in/auth/state.hpp"
#include "platform/loopback.hpp"
#include "platform/url.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::sign_in::auth {

inline constexpr std::string_view kCallbackSuccessEvent = "auth-callback-success";
inline constexpr std::string_view kCallbackErrorEvent = "auth-callback-error";

inline constexpr std::string_view kCallbackTimedOut = "認証がタイムアウトしました";
inline constexpr std::string_view kCallbackCancelled = kSignInCancelled;
inline constexpr std::string_view kCallbackInvalid = "認証コールバックが不正です";

inline constexpr std::size_t kCallbackReadBytes = 8192;
// Connections the callback listener holds open at once; a new one beyond drops
// the oldest.
inline constexpr std::size_t kCallbackConnections = 128;

// Prepares a sign-in and returns its start address. Holds a set-up count of the
// update gate until it returns; a sign-in still pending is cancelled first.
std::expected<std::string, std::string> start_login(const handle::AppHandle& app);

// The PKCE S256 challenge of a verifier: URL-safe Base64 (no padding) of the
// SHA-256 of its ASCII text.
std::string pkce_challenge(std::string_view code_verifier);

// A listener on 127.0.0.1 at a port the system assigns, and its redirect URI
// "http://127.0.0.1:{port}/callback".
struct LoopbackCallback {
    platform::loopback::TcpListener listener;
    std::string redirect_uri;
};
std::expected<LoopbackCallback, std::string> bind_loopback_callback();

// "{API base}/auth/desktop/start" with the form-encoded pairs code_challenge,
// code_challenge_method=S256, state, nonce, redirect_uri, device_name and, when
// known, tenant, as its query.
std::string desktop_start_url(const sign_in::manager_config::ManagerTarget& manager, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce, std::string_view redirect_uri,
                              std::string_view device_name, const std::optional<std::string>& organization_code);

struct CallbackWait {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // The longest pause before the cancel flag is looked at again.
    std::chrono::milliseconds poll_interval{50};
    // How long each connection has, from its accept, to send its request (and
    // take the answer).
    std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
};

// Serves the listener's connections until the browser asks for "/callback" with
// the sign-in's own `state`: answers it with the success page and returns
// "http://127.0.0.1" followed by the request target. Each connection gets one
// read of at most kCallbackReadBytes; connections are served side by side, so
// silent ones (up to kCallbackConnections of them) keep no other waiting. Only
// that request ends the wait: a "/callback" with another or no state gets the
// rejected page, any other path the not-found page, and a connection that stays
// silent past its read time-out, closes or sends no readable request is dropped;
// the wait goes on each time. Ends with kCallbackTimedOut, kCallbackCancelled
// (the flag raised or a stop requested) or a failure of the listener itself. The
// listener, and every connection still open, is closed whenever the wait ends.
std::expected<platform::url::Url, std::string> wait_for_callback(platform::loopback::TcpListener& listener,
                                                                 const CancelFlag& cancel, std::string_view expected_state,
                                                                 const CallbackWait& limits, std::stop_token stop = {});

// The background part of one sign-in (what `start_login` starts): the wait, the
// exchange, the hooks and events; at the end the pending sign-in is taken out of
// the slot only while it is still this one.
void run_sign_in(const handle::AppHandle& app, platform::loopback::TcpListener listener, const PendingSignIn& pending,
                 const CancelFlag& cancel, std::stop_token stop = {});

}  // namespace halvix::application::sign_in::auth
