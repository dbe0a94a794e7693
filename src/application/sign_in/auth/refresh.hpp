#pragma once
// Access tokens that stay valid for a while, and the renewal of the session at
// the identity provider before it runs out.
//
// `get_valid_access_token` and `get_valid_bearer_token` hand out the session's
// access token, refreshing the session first when it expires within 30 s;
// `refresh_session_if_needed` is the background check with a wider margin;
// `cached_bearer_token` answers from the stored session only.
//
// Whoever may refresh holds the refresh lock of `AuthState` from loading the
// session until the renewed session is saved (or the refused one deleted), so
// concurrent callers wait for one refresh request and then find its result.
// Sign-out and the local end of a session take the same lock, so a refresh in
// flight can never store the session again after it was removed.
//
// A lost session is reported with the code AuthRequired and the text
// kAuthRequired; callers act on the code, never on the text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/sign_in/auth/exchange.hpp"
#include "application/sign_in/auth/state.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "infrastructure/cloud/manager_reply.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::sign_in::auth {

inline constexpr std::string_view kAuthRequired = infrastructure::cloud::kAuthRequired;
inline constexpr std::string_view kSessionExpiredEvent = infrastructure::cloud::kSessionExpiredEvent;
inline constexpr std::string_view kSessionExpiredMessage = "認証セッションの有効期限が切れました。再度ログインしてください。";

// The getters refresh a session that expires within this many seconds.
inline constexpr std::int64_t kValidityMarginSeconds = 30;
// The background check refreshes at half the token's lifetime, but never later
// than this many seconds before it expires.
inline constexpr std::int64_t kMaxBackgroundMarginSeconds = 300;

// The failure of a lost session: code AuthRequired, text kAuthRequired.
[[nodiscard]] common::Error auth_required_error();
// True when a failure says the session is lost.
[[nodiscard]] inline bool is_auth_required(const common::Error& error) {
    return error.is(common::ErrorCode::AuthRequired);
}

// The JWT's "exp" claim when it is a JSON integer that fits 64 signed bits.
std::optional<std::int64_t> jwt_expiration(std::string_view jwt);
// "exp" minus "iat" (both read like that) when it is greater than 0.
std::optional<std::int64_t> jwt_lifetime(std::string_view jwt);

// The access token's own "exp" when it is a JWT that has one, else "expiresAt".
std::int64_t access_token_expiry(const StoredTokens& tokens);
// The background margin: half the access token's lifetime (else the ID token's),
// at most kMaxBackgroundMarginSeconds; that maximum when neither has one.
std::int64_t background_margin(const StoredTokens& tokens);

// The refresh-token grant for `tokens` (the caller holds the refresh lock).
// Returns the renewed session, not yet saved. A refusal (400, 401, 403) deletes
// the stored session and gives auth_required_error(); a session without refresh
// token gives auth_required_error() and is left alone; other failures keep the session:
// "トークンリフレッシュに失敗しました: {}" (transport), "トークンリフレッシュに失敗しました（{}）"
// (other status), "トークン応答が不正です: {}" (unreadable reply).
std::expected<StoredTokens, common::Error> refresh_tokens(infrastructure::sqlite::DesktopDatabase& db,
                                                          AuthState& state, const StoredTokens& tokens,
                                                          const common::time::Clock& clock = common::time::system_clock(),
                                                          std::chrono::milliseconds timeout = kRequestTimeout);

// The access token, refreshed first when the stored expiry ("expiresAt") is no
// later than now + 30 s. Without a session: auth_required_error().
std::expected<std::string, common::Error> get_valid_access_token(const handle::AppHandle& app);
// The same, judged by the access token's own expiry (access_token_expiry).
std::expected<std::string, common::Error> get_valid_bearer_token(const handle::AppHandle& app);

// The background check: true when the session was renewed and saved, false when
// there is no session or nothing had to be done yet.
std::expected<bool, common::Error> refresh_session_if_needed(const handle::AppHandle& app);

// The stored access token while it stays valid for more than 30 s, else none.
// Takes no refresh lock and never refreshes.
std::expected<std::optional<std::string>, std::string> cached_bearer_token(
    infrastructure::sqlite::DesktopDatabase& db, AuthState& state,
    const common::time::Clock& clock = common::time::system_clock());

// Passes a refresh result on; when it is a lost session (is_auth_required) and
// no session is stored any more, "auth-session-expired" goes out first. A
// failure to load the session replaces the error.
std::expected<StoredTokens, common::Error> notify_if_session_ended(const handle::AppHandle& app,
                                                                   infrastructure::sqlite::DesktopDatabase& db,
                                                                   AuthState& state,
                                                                   std::expected<StoredTokens, common::Error> result);

// Tells the page that the session ended ("auth-session-expired" with
// kSessionExpiredMessage), without consulting the notice flag.
void emit_session_expired(const handle::AppHandle& app);

}  // namespace halvix::application::sign_in::auth
