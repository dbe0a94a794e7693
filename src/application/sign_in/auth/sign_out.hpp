#pragma once
// The ways out of a session.
//
// `sign_out` is the whole of the user's sign-out (what the tray's sign-out
// command runs), in this order: revert the AI tools' settings (hook; the real
// one is `revert_tool_settings_in_background`), cancel a pending browser
// sign-in, load the stored session, end it at the identity provider, delete the
// stored session, let device sync clean up (hook), clear the session-token
// metadata and "authSubject", and reset the organisation profile. `logout` is
// its middle part, from the cancel to "authSubject".
//
// `end_session_locally` removes a session that the manager reports as revoked
// and tells the page.
//
// Loading and deleting the session each happen under the refresh lock, so a
// refresh (or a code exchange) still waiting for the identity provider finishes
// first and can never store the session again after it was deleted; no lock is
// held across the end-session request between them.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "application/sign_in/auth/exchange.hpp"
#include "application/handle/sign_in_hooks.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/tool_config/apply.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::sign_in::auth {

// What the sign-out command replies: the tools whose revert failed, in tool order.
struct SignOutResult {
    std::vector<handle::RevertFailure> revert_failures;

    friend bool operator==(const SignOutResult&, const SignOutResult&) = default;
};

// {"tool":…,"message":…}
common::json::OrderedJson to_json(const handle::RevertFailure& failure);
// {"revertFailures":[…]}
common::json::OrderedJson to_json(const SignOutResult& result);

// One entry per tool whose revert failed (tool order); successes give nothing.
std::vector<handle::RevertFailure> revert_failures(const tool_config::RevertResults& results);

// The first step of a sign-out as the desktop shell runs it: locates the tools
// (before taking the database lock), then reverts the three tools on the locked
// connection. Tools that cannot be located give one entry "all" with the
// detection's text and nothing is reverted.
std::vector<handle::RevertFailure> revert_tool_settings(infrastructure::sqlite::DesktopDatabase& db,
                                                const common::time::Clock& clock = common::time::system_clock());

// The real first step of a sign-out: revert_tool_settings as one job of the
// blocking pool, waited for; the pool's failure text when the job failed or was
// cancelled (or there is no pool).
std::expected<std::vector<handle::RevertFailure>, std::string> revert_tool_settings_in_background(const handle::AppHandle& app);

// Whether the session's refresh token and ID token may be sent to this
// end-session endpoint: https with a host, or http to a loopback host
// (localhost, an IPv4 address beginning with 127, ::1).
bool end_session_endpoint_allowed(std::string_view url);

enum class EndSessionOutcome {
    NotNeeded,  // no end-session endpoint or no refresh token
    Refused,    // the endpoint is neither https nor loopback http: nothing sent
    Answered,   // a reply of any status arrived
    Failed,     // transport failure or time-out
};

// Tells the identity provider to end the session: a POST to its end-session
// endpoint with the form client_id, refresh_token and (when there is one)
// id_token_hint, in this order; no redirect is followed. The reply is not
// examined.
EndSessionOutcome end_identity_provider_session(const StoredTokens& tokens,
                                                std::chrono::milliseconds timeout = kRequestTimeout);

// Cancels a pending browser sign-in, loads the stored session, ends it at the
// identity provider, deletes it, runs device sync's clean-up, clears the
// session-token metadata and "authSubject". A session that cannot be loaded stops
// it at once with that error (nothing removed, no clean-up); a failed deletion
// still lets the clean-up run and is then the error; the first failure of the
// metadata or "authSubject" removal is the error. No session stored: no request,
// the rest runs. The end-session request goes only to an https endpoint (or http
// to a loopback host); any other is skipped with a warning in the log.
std::expected<void, std::string> logout(const handle::AppHandle& app);

// The user's sign-out: the tools' revert (an error there stops everything),
// `logout`, then the organisation profile reset, which runs whatever `logout`
// gave. The error is `logout`'s when there is one, else the reset's.
std::expected<SignOutResult, std::string> sign_out(const handle::AppHandle& app);

// Deletes the stored session and the session-token metadata ("authSubject"
// stays), then sends "auth-session-expired". The first failure is the result
// and the later steps are skipped.
std::expected<void, std::string> end_session_locally(const handle::AppHandle& app);

}  // namespace halvix::application::sign_in::auth
