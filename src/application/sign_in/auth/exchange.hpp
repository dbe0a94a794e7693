#pragma once
// The authorisation-code exchange: turns the browser's callback into a stored
// session. Checks the callback against the pending sign-in, asks the manager
// whether the issuer is the organisation's, reads the provider's discovery
// document, exchanges the code with the PKCE verifier, verifies the ID token,
// stores the session, records issuer and client, activates the organisation
// profile, drops other users' unsent audit records and starts the tool-search
// warm-up.
//
// Every request goes through a fresh HTTP client (no redirects followed) with a
// whole-request time-out. Error texts are shown to the user as they stand and
// never carry codes, tokens or verifiers.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/oidc_validation.hpp"
#include "application/sign_in/manager_config.hpp"
#include "platform/url.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::sign_in::auth {

inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::seconds(10)};
inline constexpr std::string_view kSignInCancelled = "認証がキャンセルされました";

// One browser sign-in as the exchange needs it (made by `start_login`).
struct PendingSignIn {
    sign_in::manager_config::ManagerTarget manager;  // the resolved manager
    std::string redirect_uri;   // "http://127.0.0.1:{port}/callback"
    std::string state;          // 43 characters
    std::string nonce;          // 43 characters
    std::string code_verifier;  // 86 characters
};

// The provider's discovery document (unknown keys ignored, a repeated key
// refused, absent or null optional keys are none).
struct OidcDiscovery {
    std::optional<std::string> issuer;                // "issuer"
    std::string token_endpoint;                       // "token_endpoint"
    std::optional<std::string> end_session_endpoint;  // "end_session_endpoint"
    std::optional<std::string> userinfo_endpoint;     // "userinfo_endpoint"
    std::optional<std::string> jwks_uri;              // "jwks_uri"
};

// The token endpoint's reply (same reading rules). Holds secrets.
struct TokenResponse {
    std::string access_token;                  // "access_token"
    std::optional<std::string> refresh_token;  // "refresh_token"
    std::int64_t expires_in = 0;               // "expires_in", seconds
    std::string token_type;                    // "token_type" (value unused)
    std::optional<std::string> id_token;       // "id_token"
};

std::expected<OidcDiscovery, std::string> parse_discovery(std::string_view text);
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text);

// The value of the first query pair named `key` (form-decoded); none when no
// pair matches. A key without "=" has the empty value.
std::optional<std::string> query_value(const platform::url::Url& url, std::string_view key);

// The text must parse as a URL with the scheme https:
// "{label}が不正です" / "{label}はHTTPSである必要があります".
std::expected<void, std::string> validate_endpoint(std::string_view url, std::string_view label);

// GET "{issuer without trailing "/"}/.well-known/openid-configuration".
std::expected<OidcDiscovery, std::string> discover(std::string_view issuer,
                                                   std::chrono::milliseconds timeout = kRequestTimeout);

// Asks the manager ("{API base}/api/auth/config?issuer=…") about an issuer.
sign_in::oidc_validation::IssuerLookup lookup_issuer(const sign_in::manager_config::ManagerTarget& manager, std::string_view issuer,
                                            std::chrono::milliseconds timeout = kRequestTimeout);

// The provider's key set (the URI must be https).
std::expected<sign_in::oidc_validation::Jwks, std::string> fetch_jwks(std::string_view jwks_uri,
                                                            std::chrono::milliseconds timeout = kRequestTimeout);

// Expiry in Unix seconds of a token obtained at `now` with `expires_in`
// (saturating instead of overflowing).
std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in);

// Runs the whole exchange for the callback URL received by the listener. The
// sign-in's `cancel` flag is checked under the refresh lock right before the
// session is saved: a sign-in cancelled by then (sign-out raises the flag before
// it takes that lock) stores nothing and fails with kSignInCancelled. The session,
// the issuer settings and the organisation profile are written under that lock, so
// a sign-out that comes later removes all of them.
std::expected<void, std::string> exchange_callback(const handle::AppHandle& app, const platform::url::Url& callback,
                                                   const PendingSignIn& pending, const CancelFlag& cancel = nullptr);

}  // namespace halvix::application::sign_in::auth
