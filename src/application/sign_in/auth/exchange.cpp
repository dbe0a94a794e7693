/*
 * Finishes the authorisation-code sign-in. `exchange_callback` checks the callback's error, state,
 * code and issuer, asks the manager whether the issuer belongs to the organisation, and fetches
 * and checks the provider's discovery document. It then trades the code for tokens and verifies
 * the ID token against the provider's keys. Holding the refresh lock, it stores the session, the
 * issuer settings and the active organisation profile. Afterwards it drops other owners' unsent
 * audit records and starts warming the servers that use dynamic search. The helpers parse JSON
 * with duplicate keys refused, build GET requests and cap the token expiry so it cannot overflow.
 */
#include "application/sign_in/auth/exchange.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/manager_config.hpp"
#include "application/sign_in/profile.hpp"
#include "application/sign_in/token_request.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/audit.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/manager_policies.hpp"
#include "platform/http/client.hpp"

namespace halvix::application::sign_in::auth {

namespace json = common::json;
namespace http = platform::http;
namespace oidc = oidc_validation;
namespace sqlite = infrastructure::sqlite;
using infrastructure::logging::Level;

namespace {

std::expected<json::Json, std::string> parse_json(std::string_view text) {
    // Duplicate keys make the parse fail, so every field read later comes from a single entry.
    return json::parse(text, {.reject_duplicate_keys = true});
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

http::Request get(std::string url, std::chrono::milliseconds timeout) {
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::move(url);
    request.timeout = timeout;
    request.header("Accept", "application/json");
    return request;
}

// Appends one form-encoded pair to the URL's query.
void append_query_pair(platform::url::Url& url, std::string_view key, std::string_view value) {
    // An existing query is kept, and the new pair is added after a '&'.
    std::string query = url.query().value_or("");
    if (!query.empty()) query += '&';
    query += common::encoding::form_urlencode(key);
    query += '=';
    query += common::encoding::form_urlencode(value);
    url.set_query(std::move(query));
}

}  // namespace

std::expected<OidcDiscovery, std::string> parse_discovery(std::string_view text) {
    auto value = parse_json(text);
    HALVIX_TRY(value);
    json::RecordReader r(*value);
    OidcDiscovery d;
    d.issuer = r.optional_nullable<std::string>("issuer");
    auto token_endpoint = r.required<std::string>("token_endpoint");
    d.end_session_endpoint = r.optional_nullable<std::string>("end_session_endpoint");
    d.userinfo_endpoint = r.optional_nullable<std::string>("userinfo_endpoint");
    d.jwks_uri = r.optional_nullable<std::string>("jwks_uri");
    // The reader gathers every missing or mistyped field; the required value is dereferenced only
    // after this check passes.
    if (!r.ok()) return std::unexpected(r.error());
    d.token_endpoint = std::move(*token_endpoint);
    return d;
}

std::expected<TokenResponse, std::string> parse_token_response(std::string_view text) {
    auto value = parse_json(text);
    HALVIX_TRY(value);
    json::RecordReader r(*value);
    TokenResponse t;
    auto access = r.required<std::string>("access_token");
    t.refresh_token = r.optional_nullable<std::string>("refresh_token");
    // The sign of the lifetime is not checked here; `exchange_callback` rejects zero and negative
    // values.
    auto expires_in = r.required<std::int64_t>("expires_in");
    auto token_type = r.required<std::string>("token_type");
    t.id_token = r.optional_nullable<std::string>("id_token");
    if (!r.ok()) return std::unexpected(r.error());
    t.access_token = std::move(*access);
    t.expires_in = *expires_in;
    t.token_type = std::move(*token_type);
    return t;
}

std::optional<std::string> query_value(const platform::url::Url& url, std::string_view key) {
    return url.search_param(key);
}

std::expected<void, std::string> validate_endpoint(std::string_view url, std::string_view label) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return std::unexpected(fmt::format("{}が不正です", label));
    // Only the scheme is checked; any URL that parses and uses https passes.
    if (parsed->scheme() != "https") return std::unexpected(fmt::format("{}はHTTPSである必要があります", label));
    return {};
}

std::expected<OidcDiscovery, std::string> discover(std::string_view issuer, std::chrono::milliseconds timeout) {
    const std::string address = std::string(strip_trailing_slashes(issuer)) + "/.well-known/openid-configuration";
    auto response = http::send(get(address, timeout));
    if (!response) return std::unexpected(fmt::format("認証サーバーに接続できませんでした: {}", response.error().message));
    // A reply that is not a success puts its status number in the error text.
    if (!response->is_success()) return std::unexpected(fmt::format("OIDC Discovery に失敗しました（{}）", response->status));
    auto discovery = parse_discovery(response->body);
    if (!discovery) return std::unexpected(fmt::format("OIDC Discovery応答が不正です: {}", discovery.error()));
    return discovery;
}

oidc::IssuerLookup lookup_issuer(const sign_in::manager_config::ManagerTarget& manager, std::string_view issuer,
                                 std::chrono::milliseconds timeout) {
    auto address = manager.endpoint_url("/api/auth/config");
    append_query_pair(address, "issuer", issuer);
    auto response = http::send(get(address.href(), timeout));
    // Three outcomes reach `judge_issuer`: a transport failure counts as unreachable, a non-200
    // reply carries its status, and a 200 reply whose body does not parse carries no
    // configuration.
    if (!response) return oidc::IssuerLookup::unreachable();
    if (response->status != 200) return oidc::IssuerLookup::answered(response->status);
    auto config = oidc::parse_issuer_config(response->body);
    if (!config) return oidc::IssuerLookup::answered(200);
    return oidc::IssuerLookup::answered(200, std::move(*config));
}

std::expected<oidc::Jwks, std::string> fetch_jwks(std::string_view jwks_uri, std::chrono::milliseconds timeout) {
    HALVIX_TRY(validate_endpoint(jwks_uri, "jwks_uri"));
    auto response = http::send(get(std::string(jwks_uri), timeout));
    if (!response) return std::unexpected(fmt::format("署名鍵の取得に失敗しました: {}", response.error().message));
    if (!response->is_success()) return std::unexpected(fmt::format("署名鍵の取得に失敗しました（{}）", response->status));
    auto jwks = oidc::parse_jwks(response->body);
    if (!jwks) return std::unexpected(fmt::format("署名鍵の応答が不正です: {}", jwks.error()));
    return jwks;
}

std::int64_t expiry_after(std::int64_t now, std::int64_t expires_in) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Example: with now = max - 10 and expires_in = 20 the sum would overflow, so the result is
    // max. Values that are zero or negative skip the clamp.
    if (expires_in > 0 && now > kMax - expires_in) return kMax;
    return now + expires_in;
}

namespace {

// The authorisation-code grant.
std::expected<TokenResponse, std::string> request_tokens(const OidcDiscovery& discovery, const std::string& code,
                                                         const PendingSignIn& pending,
                                                         std::chrono::milliseconds timeout) {
    // The redirect URI and PKCE verifier come from the pending sign-in, so they belong to the
    // request that produced this code.
    token_request::TokenRequest request(discovery.token_endpoint, timeout);
    request.field("grant_type", "authorization_code")
        .field("client_id", kClientId)
        .field("code", code)
        .field("redirect_uri", pending.redirect_uri)
        .field("code_verifier", pending.code_verifier);
    auto response = token_request::post(std::move(request));
    if (!response) return std::unexpected(fmt::format("トークン取得に失敗しました: {}", response.error().message));
    if (!response->is_success()) return std::unexpected(fmt::format("トークン取得に失敗しました（{}）", response->status));
    auto tokens = parse_token_response(response->body);
    // The raw body holding the tokens is wiped straight after parsing, whether or not the parse
    // succeeded.
    infrastructure::wipe(response->body);
    if (!tokens) return std::unexpected(fmt::format("トークン応答が不正です: {}", tokens.error()));
    return tokens;
}

// The text shown for an "error" the identity provider sent back. Its value came through
// the browser and could say anything: only a plain code (letters, digits, "_") is shown.
std::string provider_error_text(std::string_view code) {
    constexpr std::size_t kMaxCodeLength = 64;
    // Example: "access_denied" is shown, but an empty code, one longer than 64 characters, or one
    // holding '<' or '-' gives only the generic text.
    const bool plain = !code.empty() && code.size() <= kMaxCodeLength &&
                       std::all_of(code.begin(), code.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    return plain ? "認証エラー: " + std::string(code) : std::string("認証エラー");
}

}  // namespace

std::expected<void, std::string> exchange_callback(const handle::AppHandle& app, const platform::url::Url& callback,
                                                   const PendingSignIn& pending, const CancelFlag& cancel) {
    const auto timeout = app.sign_in_limits.request_timeout;
    // The handle's database is dereferenced without a check, so it must be present.
    auto& db = *app.database;

    // The callback itself.
    if (auto error = query_value(callback, "error")) return std::unexpected(provider_error_text(*error));
    // The state must match the pending sign-in before the code or the issuer is used.
    if (auto state = oidc::verify_state(query_value(callback, "state"), pending.state); !state) {
        return std::unexpected(std::move(state.error()));
    }
    const auto code = query_value(callback, "code");
    if (!code) return std::unexpected(std::string("認可コードが見つかりません"));
    const auto iss = query_value(callback, "iss");
    if (!iss) return std::unexpected(std::string("認証サーバーの発行元（iss）が見つかりません"));

    // Is this the organisation's issuer?
    const auto provider_base = sign_in::manager_config::keycloak_url(app.configuration().identity_provider_base);
    // The manager is asked about the issuer sent back in the callback. `judge_issuer` weighs its
    // answer together with the configured provider base, and gives either the tenant slug or an
    // error.
    const auto lookup = lookup_issuer(pending.manager, *iss, timeout);
    auto tenant_slug = oidc::judge_issuer(*iss, provider_base, lookup);
    HALVIX_TRY(tenant_slug);

    // The provider's discovery document.
    auto discovery = discover(*iss, timeout);
    HALVIX_TRY(discovery);
    // Compared as exact text, so an issuer that differs only by a trailing slash is rejected.
    if (discovery->issuer != *iss) return std::unexpected(std::string("OIDC Discoveryの発行元が一致しません"));
    HALVIX_TRY(validate_endpoint(discovery->token_endpoint, "token_endpoint"));
    if (discovery->userinfo_endpoint) {
        HALVIX_TRY(validate_endpoint(*discovery->userinfo_endpoint, "userinfo_endpoint"));
    }
    // Discovery may leave `jwks_uri` out, but this flow needs it to verify the ID token.
    if (!discovery->jwks_uri) return std::unexpected(std::string("OIDC Discoveryにjwks_uriがありません"));

    // The code for tokens.
    auto tokens = request_tokens(*discovery, *code, pending, timeout);
    HALVIX_TRY(tokens);
    // A token reply missing these parts is rejected even though it parsed.
    if (tokens->access_token.empty() || tokens->expires_in <= 0) {
        return std::unexpected(std::string("トークン応答に必須項目がありません"));
    }
    if (!tokens->id_token) return std::unexpected(std::string("トークン応答にIDトークンがありません"));

    // The ID token against the provider's keys.
    auto jwks = fetch_jwks(*discovery->jwks_uri, timeout);
    HALVIX_TRY(jwks);
    // The ID token is checked against the callback's issuer, this client, the pending nonce and
    // the current time.
    const oidc::IdTokenExpectations expectations{*iss, std::string(kClientId), pending.nonce,
                                                 common::time::unix_seconds(app.wall_clock().now())};
    HALVIX_TRY(oidc::verify_id_token(*tokens->id_token, *jwks, expectations));

    // The session.
    const StoredTokens session{std::move(tokens->access_token),
                               std::move(tokens->refresh_token),
                               std::move(tokens->id_token),
                               expiry_after(common::time::unix_seconds(app.wall_clock().now()), tokens->expires_in),
                               discovery->token_endpoint,
                               discovery->end_session_endpoint,
                               discovery->userinfo_endpoint,
                               std::string(kClientId)};
    {
        // A sign-out may have come while the requests above ran: it raises the flag and
        // then takes the refresh lock, so either it sees what is written here and removes
        // it, or this sees the flag and writes nothing.
        const auto refresh_lock = app.auth->lock_refresh();
        if (cancel && cancel->load()) return std::unexpected(std::string(kSignInCancelled));
        if (auto saved = save_tokens(db, *app.auth, session, true); !saved) return saved;

        // Issuer, client and the organisation profile.
        if (auto r = db.set_setting("oidcIssuer", *iss); !r) return r;
        if (auto r = db.set_setting("oidcClientId", kClientId); !r) return r;
        HALVIX_TRY(sign_in::profile::activate_organization(db, pending.manager.url(), *tenant_slug, app.wall_clock()));
    }

    // Audit records of another user are not sent under this one.
    auto discarded =
        db.with_connection([](sqlite::Connection& c) { return sqlite::discard_unsent_audit_of_other_owners(c); });
    // A failed discard is only logged, and the sign-in still succeeds.
    if (!discarded) {
        log(app, Level::Warn, "別の持ち主の未送信の監査記録を捨てられませんでした: " + discarded.error());
    } else if (*discarded > 0) {
        log(app, Level::Info, fmt::format("別の持ち主の未送信の監査記録を{}件捨てました", *discarded),
            json::Json{{"discardedAuditRecords", *discarded}});
    }

    // Warm the tool search of every server with dynamic search.
    auto servers = db.with_connection([](sqlite::Connection& c) { return sqlite::dynamic_search_server_ids(c); });
    // A failure to list the servers fails the call even though the session is already stored.
    HALVIX_TRY(servers);
    // Without a warm hook the server list is still read, but nothing is started.
    if (app.sign_in_hooks.start_warm) {
        for (const std::int64_t id : *servers) app.sign_in_hooks.start_warm(app, id);
    }
    return {};
}

}  // namespace halvix::application::sign_in::auth
