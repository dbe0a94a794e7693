#pragma once
// OAuth tokens of MCP connectors: renewing credentials that are about to expire
// with the refresh-token grant at the authorisation server's token endpoint,
// and marking credentials that can no longer be renewed for re-authorisation
// (which takes their connections out of the MCP runtime projection). And the
// state through which the update gate sees a connector authorisation flow.
//
// The credentials are the JSON objects kept encrypted in the secure store
// ("access_token", "refresh_token", "expires_at" in Unix seconds, "token_type",
// "scope"); an OAuth client's secret is kept there too, under
// "secure:oauth-client:oauth-client-<URL-safe Base64 of SHA-256 of the server URL>".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "domain/mcp.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/mcp_records.hpp"

namespace halvix::application::sign_in::connector_oauth {

inline constexpr std::string_view kClientSecretNamespace = "oauth-client";
inline constexpr std::string_view kClientSecretAccountPrefix = "oauth-client-";

// Credentials expiring within this many seconds are renewed.
inline constexpr std::int64_t kRefreshLeewaySeconds = 60;
// Bound of one token request, so that a silent server cannot hold up the
// shared refresh loop.
inline constexpr std::chrono::milliseconds kTokenRequestTimeout{60'000};

inline constexpr std::string_view kClientNotFound = "OAuthクライアントが見つかりません: {}";
inline constexpr std::string_view kEndpointNotHttps = "OAuthサーバーの{}がHTTPSではありません";
inline constexpr std::string_view kInvalidMetadata = "保存済みOAuth metadataが不正です";
inline constexpr std::string_view kInvalidClientReference = "OAuthクライアント資格情報参照が不正です";
inline constexpr std::string_view kRefreshFailed = "OAuth token refreshに失敗しました ({})";
inline constexpr std::string_view kNoAccessToken = "token応答にaccess_tokenがありません";

// Whether a connector OAuth flow is under way: a flow holds its handle here
// while it runs, so that no update installation begins meanwhile. Made once at
// start-up without a handle. Lock order: taken after the update gate's lock and
// held only to read or swap the handle. The token refresh does not use it.
class ConnectorOAuthState {
public:
    using FlowHandle = std::shared_ptr<std::atomic<bool>>;

    // True exactly while a handle is held (the flag's own value is not read).
    [[nodiscard]] bool is_in_progress() const;

    // For a flow: installs its handle (replacing any other) and clears it at the end.
    void set_flow(FlowHandle handle);
    void clear_flow();

private:
    mutable std::mutex mutex_;
    FlowHandle flow_;
};

// The OAuth client of one connection.
struct ClientCredentials {
    std::string client_id;
    // "client_secret_basic", "client_secret_post", or anything else (e.g. "none").
    std::string auth_method;
    std::optional<infrastructure::SecretString> client_secret;
};

// What the refresh takes from the authorisation server's stored metadata.
struct ValidatedMetadata {
    std::string token_endpoint;           // as stored
    std::optional<std::string> resource;  // the client row's protected resource
    friend bool operator==(const ValidatedMetadata&, const ValidatedMetadata&) = default;
};

// A token endpoint's answer.
struct TokenReply {
    std::uint16_t status = 0;
    std::string body;  // holds tokens: never log it
};

struct RefreshOptions {
    // The wall clock when null.
    const common::time::Clock* clock = nullptr;
    std::chrono::milliseconds request_timeout = kTokenRequestTimeout;
};

// "oauth-client-" and the unpadded URL-safe Base64 of SHA-256 of the URL's bytes.
std::string client_secret_account(std::string_view server_url);

// Whether a connector OAuth endpoint may be used: a URL with the scheme https,
// or with the host 127.0.0.1 or localhost and the scheme http.
bool is_allowed_endpoint(std::string_view text);

// Checks "authorization_endpoint", "token_endpoint" and "registration_endpoint"
// (each missing or null, or an allowed endpoint: else kEndpointNotHttps with its
// name); the first two must be text (else kInvalidMetadata).
std::expected<ValidatedMetadata, std::string> metadata_from_record(
    const domain::mcp::OAuthClientRecord& record);

// The client id and method of the record, and the client secret its reference
// names (read under the database lock). The reference must be the one derived
// from `server_url` (else kInvalidClientReference); a secret that is not stored
// leaves the client without one.
std::expected<ClientCredentials, std::string> client_from_record(
    infrastructure::sqlite::DesktopDatabase& db, std::string_view server_url,
    const domain::mcp::OAuthClientRecord& record);

// The credentials to store after a successful reply: "access_token" (must be
// text, else kNoAccessToken), "token_type", "refresh_token" and "scope" copied
// (null when missing; a missing or null refresh token becomes the one sent),
// "expires_at" = now + "expires_in" when that is an integer, else null. Other
// members of the old credentials are dropped.
std::expected<common::json::Json, std::string> refreshed_credentials(const common::json::Json& reply,
                                                                     std::string_view sent_refresh_token,
                                                                     std::int64_t now_unix_seconds);

// Whether credentials are due: "expires_at" is an integer no later than
// now + kRefreshLeewaySeconds.
bool is_due(const common::json::Json& credentials, std::int64_t now_unix_seconds);

// POSTs the refresh-token grant to the token endpoint ("Accept:
// application/json"; form fields grant_type, refresh_token, client_id, then
// client_secret for "client_secret_post" with a secret, then resource when
// known; HTTP Basic with the client id and secret for "client_secret_basic").
// The error is the transport failure's text.
std::expected<TokenReply, std::string> refresh_token_request(const ValidatedMetadata& metadata,
                                                             const ClientCredentials& client,
                                                             std::string_view refresh_token,
                                                             std::chrono::milliseconds timeout = kTokenRequestTimeout);

// Renews every due credentials object and marks those that cannot be renewed.
// True when any stored credentials changed; false when nothing changed; or the
// error that ended the run, or else the first failure of a run in which nothing
// changed. No lock is held across the run.
std::expected<bool, std::string> refresh_due_tokens(infrastructure::sqlite::DesktopDatabase& db,
                                                    const RefreshOptions& options = {});

}  // namespace halvix::application::sign_in::connector_oauth
