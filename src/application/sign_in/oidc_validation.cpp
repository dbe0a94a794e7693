/*
 * Checks an OpenID Connect sign-in answer: the state parameter, the issuer (against the configured
 * identity provider and the manager's lookup), and the ID token's RS256 signature and claims. JSON
 * records such as the issuer config, JWT header and key set are parsed with duplicate keys
 * refused, then read into plain structs through RecordReader. `verify_id_token` uses a key set
 * read this way together with the caller's expectations, and returns the claims only after every
 * check passes. `judge_issuer` turns the issuer text and the manager's HTTP status into an
 * organisation code, an accepted issuer with no code, or an error text. Nothing is kept between
 * calls.
 */
#include "application/sign_in/oidc_validation.hpp"

#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "platform/crypto/rsa.hpp"
#include "platform/url.hpp"

namespace halvix::application::sign_in::oidc_validation {

namespace {

using common::json::Json;

constexpr std::string_view kStateMissing = "stateパラメータが見つかりません";
constexpr std::string_view kStateMismatch = "stateパラメータが一致しません（CSRF攻撃の可能性）";

constexpr std::string_view kIssuerNotOrganisation = "認証サーバーの発行元が組織の形ではありません";
constexpr std::string_view kManagerUnreachable = "管理サーバーに接続できませんでした。もう一度サインインしてください";
constexpr std::string_view kIssuerMismatch = "認証サーバーの発行元が組織の設定と一致しません";
constexpr std::string_view kIssuerUnverifiable = "認証サーバーの発行元を確かめられません";
constexpr std::string_view kOrganisationRefused = "この組織ではサインインできません。管理者に確認してください";

constexpr std::string_view kTokenMalformed = "IDトークンの形が不正です";
constexpr std::string_view kHeaderInvalid = "IDトークンのヘッダーが不正です";
constexpr std::string_view kAlgorithmUnsupported = "IDトークンの署名方式に対応していません";
constexpr std::string_view kKeyNotFound = "IDトークンの署名鍵が見つかりません";
constexpr std::string_view kKeyInvalid = "IDトークンの署名鍵が不正です";
constexpr std::string_view kSignatureMismatch = "IDトークンの署名が一致しません";
constexpr std::string_view kPayloadInvalid = "IDトークンの中身が不正です";
constexpr std::string_view kIssuerClaimMismatch = "IDトークンの発行元が一致しません";
constexpr std::string_view kAudienceMismatch = "IDトークンの宛先が一致しません";
constexpr std::string_view kNonceMismatch = "IDトークンのnonceが一致しません";
constexpr std::string_view kExpiryMissing = "IDトークンに期限がありません";
constexpr std::string_view kExpired = "IDトークンの期限が切れています";
constexpr std::string_view kIssuedInFuture = "IDトークンの発行時刻が不正です";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Duplicate keys make parsing fail, so a record read through here never holds two values under one
// name. The token's claims in step 8 are parsed without this option.
std::expected<Json, std::string> parse_record_text(std::string_view text) {
    common::json::ParseOptions options;
    options.reject_duplicate_keys = true;
    return common::json::parse(text, options);
}

// --- Helpers --------------------------------------------------------------

bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> as_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // An unsigned value above INT64_MAX, for example 2^63, gives none. An "exp" like that is
        // then reported as missing.
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(v);
        }
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// On overflow the sign of `b` picks the limit: a positive `b` can only overflow upward and a
// negative one only downward. For example, INT64_MAX - 10 plus 60 gives INT64_MAX.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

// reader.ok() is checked once, after both fields are read. On failure, the reader's own error text
// is returned unchanged. An absent or null "tenantSlug" both become none.
std::expected<IssuerConfig, std::string> read_issuer_config(const Json& value) {
    common::json::RecordReader reader(value);
    auto issuer = reader.required<std::string>("issuer");
    auto tenant_slug = reader.optional_nullable<std::string>("tenantSlug");
    if (!reader.ok()) {
        return std::unexpected(reader.error());
    }
    return IssuerConfig{std::move(*issuer), std::move(tenant_slug)};
}

std::expected<JwtHeader, std::string> read_jwt_header(const Json& value) {
    common::json::RecordReader reader(value);
    auto alg = reader.required<std::string>("alg");
    auto kid = reader.optional_nullable<std::string>("kid");
    if (!reader.ok()) {
        return std::unexpected(reader.error());
    }
    return JwtHeader{std::move(*alg), std::move(kid)};
}

// Only "kty" is required. A key without "n" or "e" is still read, and is refused later only if
// `verify_id_token` chooses it.
std::expected<Jwk, std::string> read_jwk(const Json& value) {
    common::json::RecordReader reader(value);
    Jwk jwk;
    auto kty = reader.required<std::string>("kty");
    jwk.kid = reader.optional_nullable<std::string>("kid");
    jwk.alg = reader.optional_nullable<std::string>("alg");
    jwk.use = reader.optional_nullable<std::string>("use");
    jwk.n = reader.optional_nullable<std::string>("n");
    jwk.e = reader.optional_nullable<std::string>("e");
    if (!reader.ok()) {
        return std::unexpected(reader.error());
    }
    jwk.kty = std::move(*kty);
    return jwk;
}

// The first key that fails to read fails the whole set, even when other keys are usable. Its error
// is prefixed with its index, as in "keys[2]: ...".
std::expected<Jwks, std::string> read_jwks(const Json& value) {
    common::json::RecordReader reader(value);
    auto keys = reader.required<Json::array_t>("keys");
    if (!reader.ok()) {
        return std::unexpected(reader.error());
    }
    Jwks jwks;
    jwks.keys.reserve(keys->size());
    for (std::size_t i = 0; i < keys->size(); ++i) {
        auto jwk = read_jwk((*keys)[i]);
        if (!jwk) {
            return std::unexpected(fmt::format("keys[{}]: {}", i, jwk.error()));
        }
        jwks.keys.push_back(std::move(*jwk));
    }
    return jwks;
}

std::expected<IssuerConfig, std::string> parse_issuer_config(std::string_view text) {
    auto value = parse_record_text(text);
    HALVIX_TRY(value);
    return read_issuer_config(*value);
}

std::expected<Jwks, std::string> parse_jwks(std::string_view text) {
    auto value = parse_record_text(text);
    HALVIX_TRY(value);
    return read_jwks(*value);
}

// The comparison is byte for byte. An absent state and a different state give different messages.
std::expected<void, std::string> verify_state(const std::optional<std::string>& received, std::string_view expected) {
    if (!received) {
        return fail(kStateMissing);
    }
    if (*received != expected) {
        return fail(kStateMismatch);
    }
    return {};
}

// 1 to 50 characters of lowercase ASCII letters, digits and "-", not starting or ending with "-".
// "acme-01" and "a--b" pass, while "-acme" and "Acme" fail.
bool is_tenant_code(std::string_view text) {
    if (text.empty() || text.size() > 50 || text.front() == '-' || text.back() == '-') {
        return false;
    }
    for (const char c : text) {
        if (!is_lower_alnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// Unlike a tenant code, "-" is not allowed and there is no length limit. The text must not be
// empty.
bool is_tenant_key(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (!is_lower_alnum(c)) {
            return false;
        }
    }
    return true;
}

// Used for the token's segments and the key's numbers alike, so any base64url failure in either is
// reported as kTokenMalformed.
std::expected<std::string, std::string> decode_segment(std::string_view text) {
    auto bytes = common::encoding::base64url_decode(text);
    if (!bytes) {
        return fail(kTokenMalformed);
    }
    return std::move(*bytes);
}

// A value in the result is a checked tenant slug; an empty optional means the issuer is accepted
// with no code. The checks run in the numbered order, and the first failure decides the message.
std::expected<std::optional<std::string>, std::string> judge_issuer(std::string_view issuer,
                                                                     const std::optional<std::string>& provider_base,
                                                                     const IssuerLookup& lookup) {
    // 1. An absolute https URL without query, fragment or credentials, and no final "/".
    const auto url = platform::url::parse(issuer);
    if (!url || url->scheme() != "https" || url->query().has_value() || url->fragment().has_value() ||
        !url->username().empty() || !url->password().empty() || issuer.ends_with('/')) {
        return fail(kIssuerNotOrganisation);
    }
    // 2. "<base>/realms/tenant-<realm key>"
    constexpr std::string_view kRealms = "/realms/";
    constexpr std::string_view kTenantPrefix = "tenant-";
    // rfind splits at the last "/realms/". "<base>/realms/tenant-abc123" gives `before` = "<base>"
    // and the key "abc123". A realm with more path after it fails, because is_tenant_key refuses
    // "/".
    const auto split = issuer.rfind(kRealms);
    if (split == std::string_view::npos) {
        return fail(kIssuerNotOrganisation);
    }
    const std::string_view before = issuer.substr(0, split);
    const std::string_view realm = issuer.substr(split + kRealms.size());
    if (!realm.starts_with(kTenantPrefix) || !is_tenant_key(realm.substr(kTenantPrefix.size()))) {
        return fail(kIssuerNotOrganisation);
    }
    // 3. The configured identity provider, compared byte for byte.
    if (provider_base) {
        // Only trailing slashes are stripped, so a base made only of slashes becomes empty and is
        // refused. Differences in letter case or an explicit default port also fail the
        // comparison.
        const std::string_view base = strip_trailing_slashes(*provider_base);
        if (base.empty() || before != base) {
            return fail(kIssuerNotOrganisation);
        }
    }
    // 4. The manager's verdict.
    if (!lookup.status) {
        return fail(kManagerUnreachable);
    }
    switch (*lookup.status) {
        case 200:
            // The manager must echo the very same issuer text. A slug that is absent or not a
            // tenant code still accepts the issuer, just without a code.
            if (lookup.config && lookup.config->issuer == issuer) {
                const auto& slug = lookup.config->tenant_slug;
                if (slug && is_tenant_code(*slug)) {
                    return std::optional<std::string>(*slug);
                }
                return std::optional<std::string>();
            }
            return fail(kIssuerMismatch);
        case 400:
            // A 400 is accepted only when a provider base was configured, because step 3 has then
            // already matched the issuer's base against it.
            if (provider_base) {
                return std::optional<std::string>();
            }
            return fail(kIssuerUnverifiable);
        case 404:
            return fail(kOrganisationRefused);
        // Any other status, for example 500, gives a message that includes the number.
        default:
            return std::unexpected(fmt::format(
                "管理サーバーで組織を確かめられませんでした（{}）。もう一度サインインしてください", *lookup.status));
    }
}

std::expected<Json, std::string> verify_id_token(std::string_view token, const Jwks& jwks,
                                                 const IdTokenExpectations& expectations) {
    // 1. header.payload.signature
    const auto first_dot = token.find('.');
    // Exactly two dots are required: "a.b.c" splits, while "a.b" and "a.b.c.d" are refused. The
    // third find makes sure no dot follows the second.
    const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
        return fail(kTokenMalformed);
    }
    const std::string_view header_segment = token.substr(0, first_dot);
    const std::string_view payload_segment = token.substr(first_dot + 1, second_dot - first_dot - 1);
    const std::string_view signature_segment = token.substr(second_dot + 1);

    // 2. The header.
    auto header_bytes = decode_segment(header_segment);
    HALVIX_TRY(header_bytes);
    auto header_json = parse_record_text(*header_bytes);
    // Parse errors and reader errors both become kHeaderInvalid, and their details are dropped.
    if (!header_json) {
        return fail(kHeaderInvalid);
    }
    auto header = read_jwt_header(*header_json);
    if (!header) {
        return fail(kHeaderInvalid);
    }

    // 3. Only RS256.
    if (header->alg != "RS256") {
        // `alg` is compared exactly, so "none" or "HS256" is refused before any key is looked at.
        return fail(kAlgorithmUnsupported);
    }

    // 4. The first suitable key (with the header's kid when it names one).
    const Jwk* chosen = nullptr;
    // A key is skipped if its kty is not "RSA", or if it states a use other than "sig" or an alg
    // other than "RS256". When the header names a kid, keys without that exact kid are skipped
    // too. Without a header kid, the first suitable key is used, and a signature mismatch with it
    // ends the check without trying later keys.
    for (const auto& key : jwks.keys) {
        if (key.kty != "RSA" || (key.use && *key.use != "sig") || (key.alg && *key.alg != "RS256")) {
            continue;
        }
        if (header->kid && key.kid != header->kid) {
            continue;
        }
        chosen = &key;
        break;
    }
    if (chosen == nullptr) {
        return fail(kKeyNotFound);
    }

    // 5. and 6. The key's numbers and the signature.
    if (!chosen->n || !chosen->e) {
        return fail(kKeyInvalid);
    }
    auto modulus = decode_segment(*chosen->n);
    HALVIX_TRY(modulus);
    auto exponent = decode_segment(*chosen->e);
    HALVIX_TRY(exponent);
    auto signature = decode_segment(signature_segment);
    HALVIX_TRY(signature);

    // 7. The signature over "header.payload" as received.
    if (!platform::crypto::verify_rs256(*modulus, *exponent, token.substr(0, second_dot), *signature,
                                        {kMinRsaBits, kMaxRsaBits})) {
        return fail(kSignatureMismatch);
    }

    // 8. The claims.
    auto payload_bytes = decode_segment(payload_segment);
    HALVIX_TRY(payload_bytes);
    auto claims = common::json::parse(*payload_bytes);
    if (!claims || !claims->is_object()) {
        return fail(kPayloadInvalid);
    }

    // 9. Issuer.
    const auto iss = claims->find("iss");
    if (iss == claims->end() || !iss->is_string() || iss->get_ref<const std::string&>() != expectations.issuer) {
        return fail(kIssuerClaimMismatch);
    }

    // 10. Audience (and the authorised party when there are several).
    std::vector<std::string_view> audiences;
    // "aud" may be a string or an array; non-string entries are skipped, and any other type leaves
    // no audiences, which fails. With two or more audiences, "azp" must also equal the client id.
    // For example, ["app","other"] with azp "app" passes, and without azp it fails. A one-element
    // array needs no azp.
    if (const auto aud = claims->find("aud"); aud != claims->end()) {
        if (aud->is_string()) {
            audiences.emplace_back(aud->get_ref<const std::string&>());
        } else if (aud->is_array()) {
            for (const auto& entry : *aud) {
                if (entry.is_string()) {
                    audiences.emplace_back(entry.get_ref<const std::string&>());
                }
            }
        }
    }
    bool audience_ok = false;
    for (const auto audience : audiences) {
        audience_ok = audience_ok || audience == expectations.client_id;
    }
    if (audience_ok && audiences.size() > 1) {
        const auto azp = claims->find("azp");
        audience_ok = azp != claims->end() && azp->is_string() &&
                      azp->get_ref<const std::string&>() == expectations.client_id;
    }
    if (!audience_ok) {
        return fail(kAudienceMismatch);
    }

    // 11. Nonce.
    const auto nonce = claims->find("nonce");
    if (nonce == claims->end() || !nonce->is_string() || nonce->get_ref<const std::string&>() != expectations.nonce) {
        return fail(kNonceMismatch);
    }

    // 12. Expiry, with a minute's grace (the sum saturates instead of overflowing).
    const auto exp_member = claims->find("exp");
    const auto exp = exp_member == claims->end() ? std::nullopt : as_int64(*exp_member);
    if (!exp) {
        return fail(kExpiryMissing);
    }
    // With kClockSkewSeconds at the minute from the comment above, exp = 1000 passes at now = 1059
    // and fails at 1060.
    if (expectations.now >= saturating_add(*exp, kClockSkewSeconds)) {
        return fail(kExpired);
    }

    // 13. Issue time, only when it is an integer.
    if (const auto iat_member = claims->find("iat"); iat_member != claims->end()) {
        // An absent or non-integer "iat" is ignored. With now = 1000, iat = 1060 passes and 1061
        // fails.
        if (const auto iat = as_int64(*iat_member)) {
            if (*iat > saturating_add(expectations.now, kClockSkewSeconds)) {
                return fail(kIssuedInFuture);
            }
        }
    }

    // 14. Every claim, as read.
    return std::move(*claims);
}

}  // namespace halvix::application::sign_in::oidc_validation
