/*
 * Renews MCP connector OAuth credentials that are close to expiry, and marks for re-authorisation
 * those that cannot be renewed. refresh_due_tokens drives the run: it reads the candidate
 * credentials inside with_connection, picks the due ones with is_due, and rebuilds each client
 * from its stored record through metadata_from_record and client_from_record. It then posts the
 * refresh-token grant with refresh_token_request and stores what refreshed_credentials builds from
 * a 2xx reply. Keyring reads happen outside with_connection, and the sealing key is ready before
 * any request goes out. ConnectorOAuthState stands apart: it is a mutex-guarded flow handle that
 * the update gate reads.
 */
#include "application/sign_in/connector_oauth.hpp"

#include <fmt/core.h>

#include <limits>
#include <utility>
#include <vector>

#include "application/sign_in/token_request.hpp"
#include "common/encoding.hpp"
#include "common/try.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/mcp_credentials.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/http/client.hpp"
#include "platform/url.hpp"

namespace halvix::application::sign_in::connector_oauth {

namespace {

namespace json = common::json;
using infrastructure::SecretString;
using infrastructure::sqlite::Connection;
using infrastructure::sqlite::DesktopDatabase;
namespace store = infrastructure::sqlite;
using domain::mcp::OAuthClientRecord;
using json::Json;

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> as_i64(const Json& value) {
    // A signed integer is taken as it is; an unsigned one is first checked against the int64
    // maximum, so 60 gives 60 while 9223372036854775808 gives none. Floats, strings and other
    // kinds give none.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Gives null for a non-object as well as for a missing member, so callers can pass any reply or
// credentials value without checking its kind first.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// fmt::runtime is needed because the patterns (kClientNotFound, kEndpointNotHttps, kRefreshFailed)
// are string_view constants, not compile-time format strings; each pattern has one placeholder.
std::string formatted(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

// A body that does not parse, or an "error" other than these two codes, gives false, so such a
// reply ends up as a kRefreshFailed failure rather than a re-authorisation mark.
bool is_refusal_of_grant(std::string_view body) {
    const auto value = json::parse(body);
    if (!value) return false;
    const Json* error = member(*value, "error");
    return error != nullptr && error->is_string() &&
           (error->get_ref<const std::string&>() == "invalid_grant" ||
            error->get_ref<const std::string&>() == "invalid_client");
}

// Marking goes through with_connection like every other store write in this file, so the database
// lock is held only for the update itself.
std::expected<void, std::string> mark_needs_reauth(DesktopDatabase& db, std::int64_t secret_id,
                                                   const common::time::Clock& clock) {
    return db.with_connection([&](Connection& c) { return store::mark_oauth_needs_reauth(c, secret_id, clock); });
}

}  // namespace

bool ConnectorOAuthState::is_in_progress() const {
    const std::lock_guard lock(mutex_);
    return flow_ != nullptr;
}

void ConnectorOAuthState::set_flow(FlowHandle handle) {
    const std::lock_guard lock(mutex_);
    flow_ = std::move(handle);
}

void ConnectorOAuthState::clear_flow() {
    const std::lock_guard lock(mutex_);
    flow_.reset();
}

// The digest bytes are reinterpreted as chars only to hand them to base64url_encode. The same
// server URL always yields the same account, which is what client_from_record compares the stored
// reference against.
std::string client_secret_account(std::string_view server_url) {
    const auto digest = platform::crypto::sha256(server_url);
    return std::string(kClientSecretAccountPrefix) +
           common::encoding::base64url_encode(
               std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool is_allowed_endpoint(std::string_view text) {
    const auto parsed = platform::url::parse(text);
    if (!parsed) return false;
    if (parsed->scheme() == "https") return true;
    // Loopback authorisation servers (development, local gateways) may speak
    // plain http; no other scheme is ever used for a transfer.
    const auto& host = parsed->host_record();
    return parsed->scheme() == "http" && host && (*host == "127.0.0.1" || *host == "localhost");
}

std::expected<ValidatedMetadata, std::string> metadata_from_record(const OAuthClientRecord& record) {
    const Json& metadata = record.auth_server_metadata;
    // This first pass rejects a malformed endpoint wherever it appears, including
    // registration_endpoint, which the refresh itself never uses. Missing or null members pass
    // here and are caught, if required, just below.
    for (const std::string_view name : {"authorization_endpoint", "token_endpoint", "registration_endpoint"}) {
        const Json* value = member(metadata, name);
        if (value == nullptr || value->is_null()) continue;
        if (!value->is_string() || !is_allowed_endpoint(value->get_ref<const std::string&>())) {
            return std::unexpected(formatted(kEndpointNotHttps, name));
        }
    }
    // Only the token endpoint is returned, while the authorization endpoint must still be present
    // as text. With registration_endpoint absent and both others https, the metadata passes.
    const Json* authorization = member(metadata, "authorization_endpoint");
    const Json* token = member(metadata, "token_endpoint");
    if (authorization == nullptr || !authorization->is_string() || token == nullptr || !token->is_string()) {
        return std::unexpected(std::string(kInvalidMetadata));
    }
    return ValidatedMetadata{token->get<std::string>(), record.protected_resource};
}

std::expected<ClientCredentials, std::string> client_from_record(DesktopDatabase& db, std::string_view server_url,
                                                                 const OAuthClientRecord& record) {
    // A record without a client_secret reference gives a public client, with only its id and auth
    // method.
    ClientCredentials client{record.client_id, record.token_endpoint_auth_method, std::nullopt};
    if (!record.client_secret) return client;

    auto reference = infrastructure::secure_store::parse_secure_reference(*record.client_secret);
    HALVIX_TRY(reference);
    // The reference must sit in the oauth-client namespace under the account derived from this
    // server URL. A reference copied from another connection's row fails here.
    if (reference->name_space != kClientSecretNamespace || reference->account != client_secret_account(server_url)) {
        return std::unexpected(std::string(kInvalidClientReference));
    }
    // The database's lock is not held while the keyring is asked for the data key.
    auto secret = infrastructure::secure_store::get_secret(db, reference->name_space, reference->account);
    HALVIX_TRY(secret);
    client.client_secret = std::move(*secret);
    return client;
}

std::expected<Json, std::string> refreshed_credentials(const Json& reply, std::string_view sent_refresh_token,
                                                       std::int64_t now_unix_seconds) {
    const Json* access_token = member(reply, "access_token");
    if (access_token == nullptr || !access_token->is_string()) return std::unexpected(std::string(kNoAccessToken));

    Json credentials = Json::object();
    credentials["access_token"] = *access_token;
    for (const char* name : {"token_type", "refresh_token", "scope"}) {
        const Json* value = member(reply, name);
        credentials[name] = value != nullptr ? *value : Json(nullptr);
    }
    credentials["expires_at"] = nullptr;
    if (const Json* expires_in = member(reply, "expires_in")) {
        if (const auto seconds = as_i64(*expires_in)) {
            // With now 1000 and expires_in 3600, expires_at becomes 4600. A sum that would
            // overflow int64 leaves expires_at null, and an expires_in that is not an integer does
            // the same.
            std::int64_t expires_at = 0;
            if (!__builtin_add_overflow(now_unix_seconds, *seconds, &expires_at)) credentials["expires_at"] = expires_at;
        }
    }
    // When the reply has no refresh_token, or it is null, the token that was sent is kept, so a
    // server that does not rotate refresh tokens stays renewable.
    if (credentials["refresh_token"].is_null()) credentials["refresh_token"] = std::string(sent_refresh_token);
    return credentials;
}

bool is_due(const Json& credentials, std::int64_t now_unix_seconds) {
    const Json* expires_at = member(credentials, "expires_at");
    // A missing or non-integer expires_at is never due, so such credentials are never refreshed by
    // this loop. With expires_at 1060 and now 1000, the check 1060 <= 1000 + 60 holds and the
    // credentials are due.
    if (expires_at == nullptr) return false;
    const auto at = as_i64(*expires_at);
    if (!at) return false;
    return *at <= now_unix_seconds + kRefreshLeewaySeconds;
}

std::expected<TokenReply, std::string> refresh_token_request(const ValidatedMetadata& metadata,
                                                             const ClientCredentials& client,
                                                             std::string_view refresh_token,
                                                             std::chrono::milliseconds timeout) {
    token_request::TokenRequest request(metadata.token_endpoint, timeout);
    request.field("grant_type", "refresh_token").field("refresh_token", refresh_token).field("client_id", client.client_id);
    // client_secret_post without a stored secret sends no client_secret field; the grant then
    // carries only the client id.
    if (client.auth_method == "client_secret_post" && client.client_secret) {
        request.field("client_secret", client.client_secret->view());
    }
    if (metadata.resource) request.field("resource", *metadata.resource);
    // For client_secret_basic the client id always goes in the Basic header. The password is set
    // only when a secret exists.
    if (client.auth_method == "client_secret_basic") {
        request.basic_auth.emplace();
        request.basic_auth->username = client.client_id;
        if (client.client_secret) request.basic_auth->password = client.client_secret->str();
    }
    auto reply = token_request::post(std::move(request));
    // A non-2xx status is not an error here: the status and body are returned so that the caller
    // can tell a refused grant from another failure.
    if (!reply) return std::unexpected(std::move(reply.error().message));
    return TokenReply{reply->status, std::move(reply->body)};
}

std::expected<bool, std::string> refresh_due_tokens(DesktopDatabase& db, const RefreshOptions& options) {
    const common::time::Clock& clock = options.clock != nullptr ? *options.clock : common::time::system_clock();
    // The data key is read from the keyring without the database's lock (and
    // only when there is something to decrypt).
    auto any = db.with_connection([](Connection& c) { return store::has_oauth_refresh_candidates(c); });
    HALVIX_TRY(any);
    if (!*any) return false;
    auto master_key = infrastructure::credential_store::get_master_key();
    HALVIX_TRY(master_key);
    auto candidates = db.with_connection(
        [&](Connection& c) { return store::oauth_refresh_candidates_with_master_key(c, *master_key); });
    HALVIX_TRY(candidates);

    // The renewed tokens are sealed with this key under the database's lock: once
    // the authorisation server has answered (and may have spent the refresh token
    // sent), no keyring call stands between its reply and the store.
    std::optional<infrastructure::MasterKey> sealing_key = *master_key;

    bool changed = false;
    std::optional<std::string> remembered_error;
    for (const auto& candidate : *candidates) {
        // now is read again for each candidate, because earlier token requests may have taken up
        // to their timeout each.
        if (!is_due(candidate.credentials, common::time::unix_seconds(clock.now()))) continue;

        const Json* refresh_token = member(candidate.credentials, "refresh_token");
        if (refresh_token == nullptr || !refresh_token->is_string()) {
            // Credentials without a usable refresh token cannot be renewed, so they are marked at
            // once and no request is made.
            HALVIX_TRY(mark_needs_reauth(db, candidate.secret_id, clock));
            changed = true;
            continue;
        }
        const SecretString sent(refresh_token->get<std::string>());

        auto record = db.with_connection([&](Connection& c) { return store::oauth_client(c, candidate.url); });
        HALVIX_TRY(record);
        // A candidate whose client row is gone ends the whole run with this error; the remaining
        // candidates are not tried.
        if (!*record) return std::unexpected(formatted(kClientNotFound, candidate.url));
        auto metadata = metadata_from_record(**record);
        HALVIX_TRY(metadata);
        auto client = client_from_record(db, candidate.url, **record);
        HALVIX_TRY(client);

        // When no master key existed, one is fetched or created once, before the first request.
        // After that, later candidates reuse it, and no keyring call sits between a server reply
        // and the store.
        if (!sealing_key) {
            // Credentials kept without the secure store: the key is made before the request.
            auto made = infrastructure::credential_store::get_or_create_master_key();
            HALVIX_TRY(made);
            sealing_key = std::move(*made);
        }

        std::optional<std::string> failure;
        auto reply = refresh_token_request(*metadata, *client, sent.view(), options.request_timeout);
        if (!reply) {
            failure = std::move(reply.error());
        } else if (reply->status >= 200 && reply->status <= 299) {
            auto body = json::parse(reply->body);
            // The raw body holds tokens and is wiped as soon as it has been parsed.
            infrastructure::wipe(reply->body);
            if (!body) {
                failure = std::move(body.error());
            } else {
                auto renewed = refreshed_credentials(*body, sent.view(), common::time::unix_seconds(clock.now()));
                // A 2xx reply without a text access_token ends the run. This happens after the
                // server may already have spent the refresh token that was sent.
                HALVIX_TRY(renewed);
                auto stored = db.with_connection([&](Connection& c) {
                    return store::replace_oauth_secret_with_master_key(c, candidate.secret_id, *renewed,
                                                                       *sealing_key, clock);
                });
                HALVIX_TRY(stored);
                changed = true;
            }
        } else if (is_refusal_of_grant(reply->body)) {
            HALVIX_TRY(mark_needs_reauth(db, candidate.secret_id, clock));
            changed = true;
        } else {
            failure = formatted(kRefreshFailed, platform::http::status_text(reply->status));
        }
        // Only the first failure is kept. Failures do not stop the loop, so later candidates are
        // still tried.
        if (failure && !remembered_error) remembered_error = std::move(failure);
    }
    // Any change outweighs remembered failures, so a run that renewed one credential and failed
    // another reports true.
    if (changed) return true;
    if (remembered_error) return std::unexpected(std::move(*remembered_error));
    return false;
}

}  // namespace halvix::application::sign_in::connector_oauth
