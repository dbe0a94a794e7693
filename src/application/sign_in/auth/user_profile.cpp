/*
 * Builds the signed-in user's profile from the stored ID token's claims and fills missing fields
 * from the identity provider's userinfo endpoint. get_profile gets a valid access token, loads the
 * stored tokens and decodes the ID token. Only when profile_claims_are_incomplete reports a gap
 * does it find an endpoint and merge the fetched claims without overwriting usable ones. claim
 * decides throughout what counts as a usable value. A failed decode, discovery or fetch only
 * leaves fields null.
 */
#include "application/sign_in/auth/user_profile.hpp"

#include <utility>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/state.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/http/client.hpp"

namespace halvix::application::sign_in::auth {

namespace json = common::json;
namespace http = platform::http;

namespace {

// Order in which merge_missing_claims fills gaps; no other keys are ever copied from the userinfo
// response.
constexpr std::string_view kMergedClaims[] = {"sub", "name", "email", "preferred_username"};

// An absent field becomes JSON null, so every key is always present in the output.
json::OrderedJson optional_text(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// The session's userinfo endpoint, else the one the issuer in "oidcIssuer"
// announces. Only a failed read of the setting is an error.
std::expected<std::optional<std::string>, std::string> userinfo_endpoint(const handle::AppHandle& app,
                                                                         const StoredTokens& tokens) {
    // The endpoint saved with the session wins and avoids a discovery request.
    if (tokens.userinfo_endpoint) return tokens.userinfo_endpoint;
    auto issuer = app.database->get_setting("oidcIssuer");
    HALVIX_TRY(issuer);
    // No issuer configured is not an error: the profile simply stays as the ID token gives it.
    if (!*issuer) return std::optional<std::string>();
    auto discovery = discover(**issuer, app.sign_in_limits.request_timeout);
    // A failed discovery is swallowed here, unlike a failed setting read above.
    if (!discovery) return std::optional<std::string>();
    return std::move(discovery->userinfo_endpoint);
}

}  // namespace

// OrderedJson keeps insertion order, so the keys always appear as name, email, preferredUsername,
// subject.
json::OrderedJson to_json(const AuthProfile& profile) {
    json::OrderedJson out = json::OrderedJson::object();
    out["name"] = optional_text(profile.name);
    out["email"] = optional_text(profile.email);
    out["preferredUsername"] = optional_text(profile.preferred_username);
    out["subject"] = optional_text(profile.subject);
    return out;
}

// Non-object input, a missing key, a non-string value or whitespace-only text all give none.
// Usable text is returned untrimmed: " Ann " comes back as " Ann ".
std::optional<std::string> claim(const json::Json& claims, std::string_view key) {
    if (!claims.is_object()) return std::nullopt;
    const auto it = claims.find(key);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (common::utf8::trim(text).empty()) return std::nullopt;
    return text;
}

// Example: {"sub":"1","email":" "} is incomplete because the blank email is unusable and no other
// display claim exists; {"sub":"1","name":"Ann"} is complete.
bool profile_claims_are_incomplete(const json::Json& claims) {
    if (!claim(claims, "sub")) return true;
    return !claim(claims, "name") && !claim(claims, "email") && !claim(claims, "preferred_username");
}

// Example: target {"sub":"1","name":""} and source {"name":"Ann","sub":"2"} give
// {"sub":"1","name":"Ann"}; the usable "sub" is kept.
void merge_missing_claims(json::Json& target, const json::Json& source) {
    if (!target.is_object()) return;
    for (const std::string_view key : kMergedClaims) {
        if (claim(target, key)) continue;
        if (auto value = claim(source, key)) target[std::string(key)] = std::move(*value);
    }
}

std::expected<json::Json, std::string> fetch_userinfo(std::string_view endpoint, std::string_view access_token,
                                                      std::chrono::milliseconds timeout) {
    // The endpoint is checked before any request is built, so a rejected endpoint causes no
    // network traffic.
    HALVIX_TRY(validate_endpoint(endpoint, "userinfo_endpoint"));
    http::Request request;
    request.method = http::Method::Get;
    request.url = std::string(endpoint);
    request.timeout = timeout;
    request.header("Accept", "application/json");
    request.header("Authorization", "Bearer " + std::string(access_token));
    auto response = http::send(request);
    // Transport failures carry the client's message; HTTP failures below carry only the status
    // code.
    if (!response) return std::unexpected(fmt::format("アカウント情報の取得に失敗しました: {}", response.error().message));
    if (!response->is_success()) {
        return std::unexpected(fmt::format("アカウント情報の取得に失敗しました（{}）", response->status));
    }
    auto value = json::parse(response->body);
    if (!value) return std::unexpected(fmt::format("アカウント情報の応答が不正です: {}", value.error()));
    // Valid JSON that is not an object, such as an array, is still rejected.
    if (!value->is_object()) return std::unexpected(std::string("アカウント情報の応答が不正です"));
    return std::move(*value);
}

std::expected<AuthProfile, std::string> get_profile(const handle::AppHandle& app) {
    auto access_token = get_valid_access_token(app);
    if (!access_token) return std::unexpected(std::move(access_token.error().text));
    // The token is held as a SecretString from here on and passed only as a view.
    const infrastructure::SecretString token(std::move(*access_token));

    auto stored = app.auth->load_tokens(*app.database);
    HALVIX_TRY(stored);
    // Stored tokens missing after a valid access token was obtained is reported as kAuthRequired.
    if (!*stored) return std::unexpected(std::string(kAuthRequired));
    const StoredTokens& tokens = **stored;

    json::Json claims = json::Json::object();
    if (tokens.id_token) {
        // An ID token that does not decode leaves the empty object, which counts as incomplete and
        // triggers the userinfo lookup.
        if (auto decoded = decode_jwt_claims(*tokens.id_token)) claims = std::move(*decoded);
    }

    // The userinfo request is made only when the ID token lacks "sub" or all display claims.
    if (profile_claims_are_incomplete(claims)) {
        auto endpoint = userinfo_endpoint(app, tokens);
        // Only a failed read of the "oidcIssuer" setting stops the profile; having no endpoint
        // does not.
        HALVIX_TRY(endpoint);
        if (*endpoint) {
            // A failed fetch is ignored and the claims stay as decoded.
            if (auto info = fetch_userinfo(**endpoint, token.view(), app.sign_in_limits.request_timeout)) {
                merge_missing_claims(claims, *info);
            }
        }
    }

    // Field order matches AuthProfile: name, email, preferred_username, subject, with "sub"
    // filling subject.
    return AuthProfile{claim(claims, "name"), claim(claims, "email"), claim(claims, "preferred_username"),
                       claim(claims, "sub")};
}

}  // namespace halvix::application::sign_in::auth
