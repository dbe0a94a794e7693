#pragma once
// Checks of a browser sign-in's callback: the state, the organisation-code and
// realm-key grammars, the issuer judgement (with the manager's verdict) and the
// ID-token verification (RS256). Pure functions; the requests that feed them are
// made by the code exchange.
//
// Every failure is a fixed Japanese text shown to the user as it is.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::application::sign_in::oidc_validation {

// The manager's answer about an issuer.
struct IssuerConfig {
    std::string issuer;
    std::optional<std::string> tenant_slug;  // "tenantSlug"
};

// An ID token's header.
struct JwtHeader {
    std::string alg;
    std::optional<std::string> kid;
};

// One key of the identity provider's key set.
struct Jwk {
    std::string kty;
    std::optional<std::string> kid;
    std::optional<std::string> alg;
    std::optional<std::string> use;
    std::optional<std::string> n;  // modulus, URL-safe Base64
    std::optional<std::string> e;  // public exponent, URL-safe Base64
};

struct Jwks {
    std::vector<Jwk> keys;
};

// Readers of the records above. Unknown keys are ignored; a required key that is
// missing or of another JSON type (null included) fails the read; an optional key
// that is absent or null is none. Error texts name keys and types, never values.
std::expected<IssuerConfig, std::string> read_issuer_config(const common::json::Json& value);
std::expected<JwtHeader, std::string> read_jwt_header(const common::json::Json& value);
std::expected<Jwk, std::string> read_jwk(const common::json::Json& value);
std::expected<Jwks, std::string> read_jwks(const common::json::Json& value);
// The same from JSON text (a key given twice is an error).
std::expected<IssuerConfig, std::string> parse_issuer_config(std::string_view text);
std::expected<Jwks, std::string> parse_jwks(std::string_view text);

// What asking the manager about an issuer gave.
struct IssuerLookup {
    // None: the manager could not be reached (the request failed in transport).
    std::optional<std::uint16_t> status;
    // Only with status 200 and a body that read as IssuerConfig.
    std::optional<IssuerConfig> config;

    static IssuerLookup unreachable() { return {}; }
    static IssuerLookup answered(std::uint16_t status, std::optional<IssuerConfig> config = std::nullopt) {
        return {status, std::move(config)};
    }
};

struct IdTokenExpectations {
    std::string issuer;
    std::string client_id;
    std::string nonce;
    std::int64_t now = 0;  // Unix seconds
};

// Moduli of accepted RSA keys, in bits.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;
// Allowed clock difference for "exp" and "iat", in seconds.
inline constexpr std::int64_t kClockSkewSeconds = 60;

std::expected<void, std::string> verify_state(const std::optional<std::string>& received, std::string_view expected);

// Organisation code: 1 to 50 bytes of 0-9, a-z and "-", not starting or ending with "-".
bool is_tenant_code(std::string_view text);
// Realm key: one or more of 0-9 and a-z.
bool is_tenant_key(std::string_view text);

// URL-safe Base64 without padding, strict (no "=", zero trailing bits).
std::expected<std::string, std::string> decode_segment(std::string_view text);

// The organisation's tenant slug (none when the manager gave no usable one), or
// the reason the issuer is refused.
std::expected<std::optional<std::string>, std::string> judge_issuer(std::string_view issuer,
                                                                     const std::optional<std::string>& provider_base,
                                                                     const IssuerLookup& lookup);

// The token's claims (a JSON object, all claims as read), or the reason it is refused.
std::expected<common::json::Json, std::string> verify_id_token(std::string_view token, const Jwks& jwks,
                                                               const IdTokenExpectations& expectations);

}  // namespace halvix::application::sign_in::oidc_validation
