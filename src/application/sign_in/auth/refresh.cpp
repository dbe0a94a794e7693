#include "application/sign_in/auth/refresh.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/token_request.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/http/client.hpp"

namespace halvix::application::sign_in::auth {

namespace json = common::json;
namespace http = platform::http;
using infrastructure::sqlite::DesktopDatabase;

namespace {

std::unexpected<common::Error> auth_required() { return std::unexpected(auth_required_error()); }

std::int64_t now_seconds(const common::time::Clock& clock) { return common::time::unix_seconds(clock.now()); }

// `expiry` lies more than `margin` seconds after `now`.
bool valid_beyond(std::int64_t expiry, std::int64_t now, std::int64_t margin) {
    // now comes from a clock (well inside 64 bits) and margin is small.
    return expiry > now + margin;
}

std::optional<std::int64_t> int64_claim(const json::Json& claims, std::string_view key) {
    const auto it = claims.find(key);
    if (it == claims.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

enum class ExpiryReading { Stored, AccessToken };

std::int64_t expiry_of(const StoredTokens& tokens, ExpiryReading reading) {
    return reading == ExpiryReading::Stored ? tokens.expires_at : access_token_expiry(tokens);
}

// A refresh result and whether a refusal removed the session, so that the event
// goes out once the refresh lock is released.
template <typename T>
struct Checked {
    std::expected<T, common::Error> result;
    bool session_ended = false;
};

// What notify_if_session_ended decides (a lost session and none stored any more),
// without the emission.
Checked<StoredTokens> check_session_ended(DesktopDatabase& db, AuthState& state,
                                          std::expected<StoredTokens, common::Error> result) {
    if (result) return {std::move(result)};
    auto stored = state.load_tokens(db);
    if (!stored) return {std::unexpected(std::move(stored.error()))};
    const bool ended = !stored->has_value() && is_auth_required(result.error());
    return {std::move(result), ended};
}

// The refresh, its check and the save, under the refresh lock held by the caller.
Checked<StoredTokens> refresh_and_save(const handle::AppHandle& app, const StoredTokens& tokens) {
    auto& db = *app.database;
    auto& state = *app.auth;
    // The data key is read before the identity provider is asked, and the renewed
    // session sealed with it: once the provider has answered (and may have spent the
    // refresh token sent), no keyring call stands between its reply and the store.
    std::optional<infrastructure::MasterKey> key;
    if (tokens.refresh_token) {
        auto read = infrastructure::credential_store::get_or_create_master_key();
        if (!read) return {std::unexpected(common::Error(std::move(read.error())))};
        key = std::move(*read);
    }
    auto checked = check_session_ended(
        db, state, refresh_tokens(db, state, tokens, app.wall_clock(), app.sign_in_limits.request_timeout));
    if (!checked.result) return checked;
    if (auto saved = save_tokens(db, state, *checked.result, false, key ? &*key : nullptr); !saved) {
        // The identity provider has already taken the old refresh token back: whatever
        // the store holds, the renewed session is the only one that still works. It stays
        // in memory and its save is tried again at the next refresh. A renewed session of
        // another user is refused, not kept.
        if (saved.error() != kSubjectChanged) state.keep_unsaved_tokens(std::move(*checked.result));
        return {std::unexpected(std::move(saved.error()))};
    }
    return checked;
}

// A renewed session whose save failed earlier is saved first (the caller holds the
// refresh lock); a failure leaves it in memory for the next try.
void save_unsaved_tokens(DesktopDatabase& db, AuthState& state) {
    if (auto unsaved = state.unsaved_tokens()) (void)save_tokens(db, state, *unsaved, false);
}

std::expected<std::string, common::Error> ensure_fresh_tokens(const handle::AppHandle& app, ExpiryReading reading) {
    Checked<StoredTokens> outcome;
    {
        const auto refresh_lock = app.auth->lock_refresh();
        auto stored = app.auth->load_tokens(*app.database);
        HALVIX_TRY(stored);
        if (!*stored) return auth_required();
        save_unsaved_tokens(*app.database, *app.auth);
        const StoredTokens& tokens = **stored;
        if (valid_beyond(expiry_of(tokens, reading), now_seconds(app.wall_clock()), kValidityMarginSeconds)) {
            return tokens.access_token;
        }
        outcome = refresh_and_save(app, tokens);
    }
    if (outcome.session_ended) emit_session_expired(app);
    if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
    return std::move(outcome.result->access_token);
}

}  // namespace

common::Error auth_required_error() { return {common::ErrorCode::AuthRequired, std::string(kAuthRequired)}; }

std::optional<std::int64_t> jwt_expiration(std::string_view jwt) {
    const auto claims = decode_jwt_claims(jwt);
    if (!claims) return std::nullopt;
    return int64_claim(*claims, "exp");
}

std::optional<std::int64_t> jwt_lifetime(std::string_view jwt) {
    const auto claims = decode_jwt_claims(jwt);
    if (!claims) return std::nullopt;
    const auto exp = int64_claim(*claims, "exp");
    const auto iat = int64_claim(*claims, "iat");
    if (!exp || !iat) return std::nullopt;
    std::int64_t lifetime = 0;
    if (__builtin_sub_overflow(*exp, *iat, &lifetime) || lifetime <= 0) return std::nullopt;
    return lifetime;
}

std::int64_t access_token_expiry(const StoredTokens& tokens) {
    return jwt_expiration(tokens.access_token).value_or(tokens.expires_at);
}

std::int64_t background_margin(const StoredTokens& tokens) {
    auto lifetime = jwt_lifetime(tokens.access_token);
    if (!lifetime && tokens.id_token) lifetime = jwt_lifetime(*tokens.id_token);
    if (!lifetime) return kMaxBackgroundMarginSeconds;
    return std::min(*lifetime / 2, kMaxBackgroundMarginSeconds);
}

std::expected<StoredTokens, common::Error> refresh_tokens(DesktopDatabase& db, AuthState& state,
                                                          const StoredTokens& tokens, const common::time::Clock& clock,
                                                          std::chrono::milliseconds timeout) {
    if (!tokens.refresh_token) return auth_required();

    sign_in::token_request::TokenRequest request(tokens.token_endpoint, timeout);
    request.field("grant_type", "refresh_token")
        .field("client_id", tokens.client_id)
        .field("refresh_token", *tokens.refresh_token)
        .field("scope", "openid");
    auto response = sign_in::token_request::post(std::move(request));

    if (!response) return std::unexpected(fmt::format("トークンリフレッシュに失敗しました: {}", response.error().message));
    if (response->status == 400 || response->status == 401 || response->status == 403) {
        infrastructure::wipe(response->body);
        HALVIX_TRY(delete_tokens(db, state));
        return auth_required();
    }
    if (!response->is_success()) {
        infrastructure::wipe(response->body);
        return std::unexpected(fmt::format("トークンリフレッシュに失敗しました（{}）", response->status));
    }
    auto reply = parse_token_response(response->body);
    infrastructure::wipe(response->body);
    if (!reply) return std::unexpected(fmt::format("トークン応答が不正です: {}", reply.error()));

    const std::int64_t now = now_seconds(clock);
    StoredTokens renewed;
    renewed.access_token = std::move(reply->access_token);
    renewed.refresh_token = reply->refresh_token ? std::move(reply->refresh_token) : tokens.refresh_token;
    if (reply->id_token) {
        renewed.id_token = std::move(reply->id_token);
    } else if (tokens.id_token) {
        // The previous ID token only while it has not run out.
        if (const auto exp = jwt_expiration(*tokens.id_token); exp && *exp > now) renewed.id_token = tokens.id_token;
    }
    renewed.expires_at = expiry_after(now, reply->expires_in);
    renewed.token_endpoint = tokens.token_endpoint;
    renewed.end_session_endpoint = tokens.end_session_endpoint;
    renewed.userinfo_endpoint = tokens.userinfo_endpoint;
    renewed.client_id = tokens.client_id;
    return renewed;
}

std::expected<std::string, common::Error> get_valid_access_token(const handle::AppHandle& app) {
    return ensure_fresh_tokens(app, ExpiryReading::Stored);
}

std::expected<std::string, common::Error> get_valid_bearer_token(const handle::AppHandle& app) {
    return ensure_fresh_tokens(app, ExpiryReading::AccessToken);
}

std::expected<bool, common::Error> refresh_session_if_needed(const handle::AppHandle& app) {
    Checked<StoredTokens> outcome;
    {
        const auto refresh_lock = app.auth->lock_refresh();
        auto stored = app.auth->load_tokens(*app.database);
        HALVIX_TRY(stored);
        if (!*stored) return false;
        save_unsaved_tokens(*app.database, *app.auth);
        const StoredTokens& tokens = **stored;
        if (valid_beyond(access_token_expiry(tokens), now_seconds(app.wall_clock()), background_margin(tokens))) {
            return false;
        }
        outcome = refresh_and_save(app, tokens);
    }
    if (outcome.session_ended) emit_session_expired(app);
    if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
    return true;
}

std::expected<std::optional<std::string>, std::string> cached_bearer_token(DesktopDatabase& db, AuthState& state,
                                                                           const common::time::Clock& clock) {
    auto stored = state.load_tokens(db);
    HALVIX_TRY(stored);
    if (!*stored) return std::optional<std::string>();
    if (!valid_beyond(access_token_expiry(**stored), now_seconds(clock), kValidityMarginSeconds)) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move((*stored)->access_token));
}

std::expected<StoredTokens, common::Error> notify_if_session_ended(const handle::AppHandle& app, DesktopDatabase& db,
                                                                   AuthState& state,
                                                                   std::expected<StoredTokens, common::Error> result) {
    auto checked = check_session_ended(db, state, std::move(result));
    if (checked.session_ended) emit_session_expired(app);
    return std::move(checked.result);
}

void emit_session_expired(const handle::AppHandle& app) {
    app.emit_event(kSessionExpiredEvent, json::Json(std::string(kSessionExpiredMessage)));
}

}  // namespace halvix::application::sign_in::auth
