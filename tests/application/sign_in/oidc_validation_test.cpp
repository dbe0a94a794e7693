/*
 * Tests the OpenID Connect checks used at sign-in: the state comparison, the tenant code and key
 * grammars, strict base64url decoding of segments, judging an issuer's shape and the manager's
 * lookup answer, reading key sets and issuer configs without echoing their values, and RS256 ID
 * token verification. Token cases are built by signing claims with two shared RSA keys, or by
 * signing hand-made segments, and are run through a table helper that compares the exact error
 * text. Several cases pair two faults to pin the order of checks: shape, header, algorithm, key,
 * signature, then iss, aud, nonce, exp and iat. A last test runs the pieces over HTTPS against a
 * loopback identity provider and manager.
 */
#include "application/sign_in/oidc_validation.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"
#include "platform/http/client.hpp"
#include "support/identity_provider.hpp"
#include "support/test_server.hpp"

namespace oidc = halvix::application::sign_in::oidc_validation;
namespace http = halvix::platform::http;
using halvix::test::base64url;
using halvix::test::make_jwt;
using halvix::test::make_jwt_with_signature;
using halvix::test::RsaKey;
using nlohmann::json;

namespace {

// These error texts are compared byte for byte with what the validation returns, so any change of
// wording there must be made here too.
constexpr const char* kMalformed = "IDトークンの形が不正です";
constexpr const char* kHeader = "IDトークンのヘッダーが不正です";
constexpr const char* kAlg = "IDトークンの署名方式に対応していません";
constexpr const char* kNoKey = "IDトークンの署名鍵が見つかりません";
constexpr const char* kBadKey = "IDトークンの署名鍵が不正です";
constexpr const char* kSignature = "IDトークンの署名が一致しません";
constexpr const char* kPayload = "IDトークンの中身が不正です";
constexpr const char* kIss = "IDトークンの発行元が一致しません";
constexpr const char* kAud = "IDトークンの宛先が一致しません";
constexpr const char* kNonce = "IDトークンのnonceが一致しません";
constexpr const char* kNoExp = "IDトークンに期限がありません";
constexpr const char* kExpired = "IDトークンの期限が切れています";
constexpr const char* kIat = "IDトークンの発行時刻が不正です";

constexpr const char* kNotOrganisation = "認証サーバーの発行元が組織の形ではありません";

// ---------------------------------------------------------------------------

TEST(OidcState, Verdicts) {
    struct Case {
        std::optional<std::string> received;
        std::string expected;
        std::optional<std::string> error;
    };
    // The match is exact: a different case, a trailing space or a mere prefix all fail. A missing
    // state has its own message. An empty value against a non-empty expected value is a mismatch,
    // while empty against empty passes.
    const std::vector<Case> cases = {
        {std::nullopt, "abc", "stateパラメータが見つかりません"},
        {"", "abc", "stateパラメータが一致しません（CSRF攻撃の可能性）"},
        {"ABC", "abc", "stateパラメータが一致しません（CSRF攻撃の可能性）"},
        {"abc ", "abc", "stateパラメータが一致しません（CSRF攻撃の可能性）"},
        {"ab", "abc", "stateパラメータが一致しません（CSRF攻撃の可能性）"},
        {"abc", "abc", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received.value_or("<none>") + " vs " + c.expected);
        const auto result = oidc::verify_state(c.received, c.expected);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST(OidcGrammars, TenantCodeAndKey) {
    // Valid codes are 1 to 50 characters of lowercase ASCII letters, digits and inner hyphens. A
    // leading or trailing hyphen is refused, a doubled inner hyphen is not. Non-ASCII bytes and an
    // embedded NUL are refused; the NUL case is built with an explicit length of 5 so the string
    // keeps it.
    const std::vector<std::pair<std::string, bool>> codes = {
        {"a", true},
        {"acme", true},
        {"acme-corp-2", true},
        {"a--b", true},
        {"0", true},
        {std::string(50, 'x'), true},
        {std::string(51, 'x'), false},
        {"", false},
        {"-acme", false},
        {"acme-", false},
        {"-", false},
        {"Acme", false},
        {"ac_me", false},
        {"ac.me", false},
        {"ac me", false},
        {" acme", false},
        {"caf\xc3\xa9", false},
        {std::string("ac\0me", 5), false},
    };
    for (const auto& [text, ok] : codes) {
        EXPECT_EQ(oidc::is_tenant_code(text), ok) << testing::PrintToString(text);
    }
    // Keys allow only lowercase letters and digits, with no hyphen or underscore, and 1000
    // characters still pass.
    const std::vector<std::pair<std::string, bool>> keys = {
        {"a", true},
        {"acme2", true},
        {std::string(1000, 'k'), true},
        {"", false},
        {"a-b", false},
        {"Acme", false},
        {"a_b", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& [text, ok] : keys) {
        EXPECT_EQ(oidc::is_tenant_key(text), ok) << testing::PrintToString(text);
    }
}

TEST(OidcSegments, StrictUrlSafeBase64) {
    // Only unpadded url-safe base64 whose unused final bits are zero is accepted, and empty text
    // decodes to empty bytes. A length of 1 mod 4 cannot hold a whole byte. In "YQ" the 'Q'
    // supplies the last two bits of 'a' followed by four zero bits, whereas 'R' sets the lowest
    // bit, so "YR" is refused. "-_8" stands for 62, 63 and 60, which gives the bytes 0xfb and
    // 0xff.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", ""},
        {"YQ", "a"},
        {"YWI", "ab"},
        {"YWJj", "abc"},
        {"-_8", "\xfb\xff"},
        {"YQ==", std::nullopt},   // padding
        {"YWI=", std::nullopt},   // padding
        {"YR", std::nullopt},     // non-zero final bits
        {"YWJ", std::nullopt},    // non-zero final bits
        {"Y", std::nullopt},      // impossible length
        {"+/8", std::nullopt},    // standard alphabet
        {"YW Jj", std::nullopt},  // white space
        {"YWJj\n", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        const auto decoded = oidc::decode_segment(text);
        if (bytes) {
            ASSERT_TRUE(decoded);
            EXPECT_EQ(*decoded, *bytes);
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), kMalformed);
        }
    }
}

// ---------------------------------------------------------------------------

TEST(OidcIssuer, ShapeIsCheckedWhateverTheManagerSays) {
    const std::string base = "https://id.example.test";
    struct Case {
        std::string issuer;
        std::optional<std::string> base;
        bool accepted;
    };
    // The issuer must be https, have no user info, query, fragment or trailing slash, and end in
    // "/realms/tenant-" followed by a valid tenant key. The text before the last "/realms/" must
    // equal the base with its trailing slashes removed, byte for byte. A base that reduces to
    // nothing matches no issuer, and with no base only the shape is checked.
    const std::vector<Case> cases = {
        {base + "/realms/tenant-acme", base, true},
        {base + "/realms/tenant-acme", base + "///", true},
        {base + "/realms/tenant-acme", std::nullopt, true},
        {base + "/realms/tenant-" + std::string(300, 'z') + "09", base, true},
        {"https://id.example.test:8443/auth/realms/tenant-a1", "https://id.example.test:8443/auth", true},
        {base + "/realms/x/realms/tenant-acme", base + "/realms/x", true},  // the last "/realms/" counts
        {base + "/realms/tenant-acme/", base, false},
        {base + "/realms/tenant-acme?x=1", base, false},
        {base + "/realms/tenant-acme?", base, false},
        {base + "/realms/tenant-acme#top", base, false},
        {base + "/realms/tenant-acme#", base, false},
        {"https://user@id.example.test/realms/tenant-acme", "https://user@id.example.test", false},
        {"https://:pw@id.example.test/realms/tenant-acme", "https://:pw@id.example.test", false},
        {"http://id.example.test/realms/tenant-acme", "http://id.example.test", false},
        {"/realms/tenant-acme", std::nullopt, false},
        {"not a url", std::nullopt, false},
        {"", std::nullopt, false},
        {base + "/tenant-acme", base, false},
        {base + "/realms/acme", base, false},
        {base + "/realms/tenant-", base, false},
        {base + "/realms/tenant-Acme", base, false},
        {base + "/realms/tenant-ac-me", base, false},
        {base + "/realms/tenant-acme/extra", base, false},
        {"https://ID.example.test/realms/tenant-acme", base, false},  // byte-for-byte against the base
        {base + "/realms/tenant-acme", "https://other.example.test", false},
        {base + "/realms/tenant-acme", base + "/auth", false},
        {base + "/realms/tenant-acme", "/", false},  // nothing left of the base
        {base + "/realms/tenant-acme", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issuer + " / base " + c.base.value_or("<none>"));
        // The lookup confirms the exact issuer under test with the slug "acme", so any refusal in
        // this table comes from the shape check and not from the manager.
        const auto lookup = oidc::IssuerLookup::answered(200, oidc::IssuerConfig{c.issuer, "acme"});
        const auto result = oidc::judge_issuer(c.issuer, c.base, lookup);
        if (c.accepted) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, "acme");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kNotOrganisation);
        }
    }
}

TEST(OidcIssuer, ManagerVerdicts) {
    const std::string base = "https://id.example.test";
    const std::string issuer = base + "/realms/tenant-acme";
    using Result = std::expected<std::optional<std::string>, std::string>;
    struct Case {
        const char* name;
        oidc::IssuerLookup lookup;
        std::optional<std::string> base;
        Result expected;
    };
    auto config = [&](std::optional<std::string> slug) { return oidc::IssuerConfig{issuer, std::move(slug)}; };
    // A 200 answer whose config issuer equals the token issuer byte for byte gives the slug. The
    // slug comes back as nullopt when it is absent or fails the tenant code grammar (upper case,
    // 51 characters, leading dash, empty). A 200 without a config, or with another issuer, is an
    // error. A 400 gives nullopt only when a base is known. A 404 has its own message, and every
    // other status, including 204, 302 and 65535, gets a generic message that carries the number.
    const std::vector<Case> cases = {
        {"unreachable", oidc::IssuerLookup::unreachable(), base,
         std::unexpected("管理サーバーに接続できませんでした。もう一度サインインしてください")},
        {"confirmed with slug", oidc::IssuerLookup::answered(200, config("acme-corp")), base, "acme-corp"},
        {"confirmed without slug", oidc::IssuerLookup::answered(200, config(std::nullopt)), base, std::nullopt},
        {"confirmed without base", oidc::IssuerLookup::answered(200, config("acme")), std::nullopt, "acme"},
        {"slug upper case", oidc::IssuerLookup::answered(200, config("Acme")), base, std::nullopt},
        {"slug 51 characters", oidc::IssuerLookup::answered(200, config(std::string(51, 'a'))), base, std::nullopt},
        {"slug leading dash", oidc::IssuerLookup::answered(200, config("-acme")), base, std::nullopt},
        {"slug empty", oidc::IssuerLookup::answered(200, config("")), base, std::nullopt},
        {"200 without config", oidc::IssuerLookup::answered(200), base,
         std::unexpected("認証サーバーの発行元が組織の設定と一致しません")},
        {"200 other issuer", oidc::IssuerLookup::answered(200, oidc::IssuerConfig{issuer + "x", "acme"}), base,
         std::unexpected("認証サーバーの発行元が組織の設定と一致しません")},
        {"200 issuer with slash", oidc::IssuerLookup::answered(200, oidc::IssuerConfig{issuer + "/", "acme"}), base,
         std::unexpected("認証サーバーの発行元が組織の設定と一致しません")},
        {"400 with base", oidc::IssuerLookup::answered(400), base, std::nullopt},
        {"400 with base and config", oidc::IssuerLookup::answered(400, config("acme")), base, std::nullopt},
        {"400 without base", oidc::IssuerLookup::answered(400), std::nullopt,
         std::unexpected("認証サーバーの発行元を確かめられません")},
        {"404", oidc::IssuerLookup::answered(404), base,
         std::unexpected("この組織ではサインインできません。管理者に確認してください")},
        {"401", oidc::IssuerLookup::answered(401), base,
         std::unexpected("管理サーバーで組織を確かめられませんでした（401）。もう一度サインインしてください")},
        {"500", oidc::IssuerLookup::answered(500), base,
         std::unexpected("管理サーバーで組織を確かめられませんでした（500）。もう一度サインインしてください")},
        {"302", oidc::IssuerLookup::answered(302), base,
         std::unexpected("管理サーバーで組織を確かめられませんでした（302）。もう一度サインインしてください")},
        {"204", oidc::IssuerLookup::answered(204), base,
         std::unexpected("管理サーバーで組織を確かめられませんでした（204）。もう一度サインインしてください")},
        {"65535", oidc::IssuerLookup::answered(65535), base,
         std::unexpected("管理サーバーで組織を確かめられませんでした（65535）。もう一度サインインしてください")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing std::expected values checks both which side is held and its value, so a
        // nullopt success can never match an error.
        EXPECT_EQ(oidc::judge_issuer(issuer, c.base, c.lookup), c.expected);
    }
}

// ---------------------------------------------------------------------------

TEST(OidcRecords, ReadersNameKeysButNeverValues) {
    // Unknown members such as "x" and "other" are ignored, and a JSON null for kid or alg reads as
    // absent instead of failing.
    auto jwks = oidc::parse_jwks(R"({"keys":[{"kty":"RSA","kid":"k1","n":"AQAB","e":"AQAB","use":"sig","x":1},
                                           {"kty":"EC","kid":null,"alg":null}],"other":true})");
    ASSERT_TRUE(jwks) << jwks.error();
    ASSERT_EQ(jwks->keys.size(), 2U);
    EXPECT_EQ(jwks->keys[0].kid, "k1");
    EXPECT_EQ(jwks->keys[0].use, "sig");
    EXPECT_FALSE(jwks->keys[0].alg);
    EXPECT_EQ(jwks->keys[1].kty, "EC");
    EXPECT_FALSE(jwks->keys[1].kid);

    auto config = oidc::parse_issuer_config(R"({"issuer":"https://i/realms/tenant-a","tenantSlug":null})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->issuer, "https://i/realms/tenant-a");
    EXPECT_FALSE(config->tenant_slug);

    // Each bad input plants a recognisable value, and the loop checks that the error text never
    // echoes it. The cases cover a key without kty, a non-string n, keys that is not an array, a
    // non-object entry, a duplicate "keys" member, a top-level array, non-JSON text and trailing
    // text after a valid document.
    const std::vector<std::string> bad_jwks = {
        R"({})",
        R"({"keys":{"kty":"RSA"}})",
        R"({"keys":null})",
        R"({"keys":[{"kid":"secret-kid-value"}]})",
        R"({"keys":[{"kty":"RSA","kid":"secret-kid-value","n":987654321}]})",
        R"({"keys":[{"kty":"RSA"}, "secret-kid-value"]})",
        R"({"keys":[],"keys":[{"kty":"secret-kid-value"}]})",
        R"([{"kty":"RSA"}])",
        R"(not json secret-kid-value)",
        R"({"keys":[{"kty":"RSA"}]} trailing secret-kid-value)",
    };
    for (const auto& text : bad_jwks) {
        SCOPED_TRACE(text);
        const auto result = oidc::parse_jwks(text);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
        EXPECT_EQ(result.error().find("secret-kid-value"), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find("987654321"), std::string::npos) << result.error();
    }
    // The issuer must be a string, tenantSlug must not be a number, and neither a bare JSON string
    // nor empty text passes.
    const std::vector<std::string> bad_configs = {
        R"({"tenantSlug":"secret-slug-value"})",
        R"({"issuer":12345678})",
        R"({"issuer":null})",
        R"({"issuer":"x","tenantSlug":12345678})",
        R"("secret-slug-value")",
        "",
    };
    for (const auto& text : bad_configs) {
        SCOPED_TRACE(text);
        const auto result = oidc::parse_issuer_config(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().find("secret-slug-value"), std::string::npos) << result.error();
        EXPECT_EQ(result.error().find("12345678"), std::string::npos) << result.error();
    }
}

// ---------------------------------------------------------------------------

constexpr std::int64_t kNow = 1'800'000'000;
// Together with the fixed clock kNow, these values make up the default expectations that
// good_claims satisfies, so each case only has to change the one claim it tests.
constexpr const char* kIssuer = "https://id.example.test/realms/tenant-acme";
constexpr const char* kClient = "halvix-desktop";
constexpr const char* kNonceValue = "n-0S6_WzA2Mj";

// The fields are the issuer, the client id, the nonce and the current time in seconds. Cases that
// probe the clock limits pass their own time.
oidc::IdTokenExpectations expectations(std::int64_t now = kNow) { return {kIssuer, kClient, kNonceValue, now}; }

// iat is 5 s before the clock and exp 300 s after it, so both time checks pass. email is an extra
// claim that must come back untouched.
json good_claims() {
    return {{"iss", kIssuer}, {"aud", kClient},     {"sub", "user-1"},
            {"nonce", kNonceValue}, {"iat", kNow - 5}, {"exp", kNow + 300}, {"email", "a@example.test"}};
}

// Passing nullptr leaves kid out entirely. That differs from a kid of JSON null, which
// ShapeAndHeader tests separately.
json header_for(const char* kid = "k1") {
    json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    if (kid != nullptr) {
        header["kid"] = kid;
    }
    return header;
}

// key1 and key2 are different 2048-bit keys: the cases rely on a token signed by one failing under
// the other's JWK.
const RsaKey& key1() { return RsaKey::shared(2048, 0); }
const RsaKey& key2() { return RsaKey::shared(2048, 1); }

// A key set that cannot be read is recorded as a test failure and replaced by an empty set, so the
// case table can still be built.
oidc::Jwks jwks_of(const json& keys) {
    auto jwks = oidc::read_jwks(json{{"keys", keys}});
    if (!jwks) {
        ADD_FAILURE() << jwks.error();
        return {};
    }
    return *jwks;
}

oidc::Jwks standard_jwks() { return jwks_of(json::array({key1().jwk("k1"), key2().jwk("k2")})); }

// By default the token is signed by key1 under an RS256 header with kid "k1", which names the
// first key of standard_jwks.
std::string sign(const json& claims, const RsaKey& key = key1(), const json& header = header_for()) {
    return make_jwt(header, claims, key);
}

// A token whose segments are given as text and signed as they stand.
std::string sign_segments(const std::string& header_segment, const std::string& payload_segment,
                          const RsaKey& key = key1()) {
    // The segments are signed exactly as given, so a padded or non-JSON segment still carries a
    // valid signature. Its rejection must then come from parsing, not from the signature check.
    const std::string input = header_segment + "." + payload_segment;
    return input + "." + base64url(key.sign_rs256(input));
}

std::string hs256(const json& header, const json& claims, const std::string& secret) {
    // Computes an HMAC-SHA256 over header.payload with the given secret. The cases feed it the
    // public modulus or the JWK text as the secret, and expect the algorithm error.
    const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + base64url(std::string(reinterpret_cast<const char*>(mac), length));
}

// A case that gives no expectations or key set gets the defaults, and an absent error means the
// token must be accepted.
struct TokenCase {
    std::string name;
    std::string token;
    std::optional<std::string> error;  // none: accepted
    oidc::IdTokenExpectations expect = expectations();
    oidc::Jwks jwks = standard_jwks();
};

void run(const std::vector<TokenCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = oidc::verify_id_token(c.token, c.jwks, c.expect);
        if (c.error) {
            // If a token that should fail is accepted, the returned claims are printed to show
            // what got through.
            ASSERT_FALSE(result) << "accepted: " << result->dump();
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(result->is_object());
        }
    }
}

TEST(OidcIdToken, AcceptedTokenGivesEveryClaim) {
    // The returned claims equal the signed claims exactly, including the extra email claim.
    const auto claims = oidc::verify_id_token(sign(good_claims()), standard_jwks(), expectations());
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ(*claims, good_claims());
    EXPECT_EQ((*claims)["email"], "a@example.test");
}

TEST(OidcIdToken, ShapeAndHeader) {
    const std::string good = sign(good_claims());
    // These offsets split the good token into header, payload and signature segments, which the
    // cases below recombine or alter.
    const auto dot1 = good.find('.');
    const auto dot2 = good.find('.', dot1 + 1);
    const std::string h = good.substr(0, dot1);
    const std::string p = good.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string s = good.substr(dot2 + 1);
    // A wrong segment count, padding in any segment and the standard alphabet all give the
    // malformed error before the header is read. A header that decodes but is not an object with
    // one string alg, or whose kid is not a string, gives the header error. A kid of JSON null
    // acts like an absent kid.
    run({
        {"three segments", good, std::nullopt},
        {"four segments", good + ".x", kMalformed},
        {"four segments, empty last", good + ".", kMalformed},
        {"two segments", h + "." + p, kMalformed},
        {"one segment", h, kMalformed},
        {"empty", "", kMalformed},
        {"padding in header", h + "=." + p + "." + s, kMalformed},
        {"padding in signature", h + "." + p + "." + s + "=", kMalformed},
        {"padding in payload (signed as sent)", sign_segments(h, p + "="), kMalformed},
        {"standard alphabet in header", "+" + h.substr(1) + "." + p + "." + s, kMalformed},
        {"header not JSON", sign_segments(base64url("{not json"), p), kHeader},
        {"header empty", sign_segments("", p), kHeader},
        {"header an array", sign_segments(base64url(R"(["RS256"])"), p), kHeader},
        {"header without alg", sign(good_claims(), key1(), {{"typ", "JWT"}, {"kid", "k1"}}), kHeader},
        {"header alg a number", sign(good_claims(), key1(), {{"alg", 256}, {"kid", "k1"}}), kHeader},
        {"header alg null", sign(good_claims(), key1(), {{"alg", nullptr}, {"kid", "k1"}}), kHeader},
        {"header kid a number", sign(good_claims(), key1(), {{"alg", "RS256"}, {"kid", 1}}), kHeader},
        {"header alg twice", sign_segments(base64url(R"({"alg":"RS256","alg":"none","kid":"k1"})"), p), kHeader},
        {"header kid null takes the first key", sign(good_claims(), key1(), {{"alg", "RS256"}, {"kid", nullptr}}),
         std::nullopt},
    });
}

TEST(OidcIdToken, AlgorithmsOtherThanRs256) {
    const std::string modulus_secret = key1().modulus();
    // Only the exact text "RS256" passes. none, changes of case, other RSA, PSS and EC algorithms
    // and a trailing space all give the algorithm error, even where the signature is a valid RS256
    // signature by key1.
    run({
        {"alg none, no signature", make_jwt_with_signature({{"alg", "none"}}, good_claims(), ""), kAlg},
        {"alg none with kid", make_jwt_with_signature({{"alg", "none"}, {"kid", "k1"}}, good_claims(), ""), kAlg},
        {"alg None", make_jwt_with_signature({{"alg", "None"}}, good_claims(), ""), kAlg},
        {"HS256 keyed with the public modulus",
         hs256({{"alg", "HS256"}, {"kid", "k1"}}, good_claims(), modulus_secret), kAlg},
        {"HS256 keyed with the JWK text", hs256({{"alg", "HS256"}}, good_claims(), key1().jwk("k1").dump()), kAlg},
        {"rs256 in lower case", sign(good_claims(), key1(), {{"alg", "rs256"}, {"kid", "k1"}}), kAlg},
        {"RS512", sign(good_claims(), key1(), {{"alg", "RS512"}, {"kid", "k1"}}), kAlg},
        {"PS256", sign(good_claims(), key1(), {{"alg", "PS256"}, {"kid", "k1"}}), kAlg},
        {"ES256", sign(good_claims(), key1(), {{"alg", "ES256"}, {"kid", "k1"}}), kAlg},
        {"RS256 with a space", sign(good_claims(), key1(), {{"alg", "RS256 "}, {"kid", "k1"}}), kAlg},
    });
}

TEST(OidcIdToken, KeySelection) {
    json ec_key = {{"kty", "EC"}, {"kid", "k1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
    json enc_key = key1().jwk("k1");
    enc_key["use"] = "enc";
    json rs512_key = key1().jwk("k1");
    rs512_key["alg"] = "RS512";
    json bare_key1 = key1().jwk(std::nullopt, false);  // no kid, alg or use
    json key1_no_n = key1().jwk("k1");
    key1_no_n.erase("n");
    json key1_no_e = key1().jwk("k1");
    key1_no_e.erase("e");
    json key1_padded_n = key1().jwk("k1");
    // Appending "=" makes the modulus padded, and the strict segment decoder refuses padding.
    key1_padded_n["n"] = key1_padded_n["n"].get<std::string>() + "=";
    json key1_padded_e = key1().jwk("k1");
    key1_padded_e["e"] = "AQAB=";
    json key1_lower_kty = key1().jwk("k1");
    key1_lower_kty["kty"] = "rsa";

    // With a kid, only a key with exactly that kid is chosen. Without one, the first suitable key
    // is taken and no other is tried, which is why a token by key2 fails on the signature. Keys
    // with kty other than exactly "RSA", with use "enc" or with alg "RS512" are skipped. The first
    // matching key is used even when it lacks n or e, giving the bad-key error, and a padded n or
    // e gives the malformed error.
    run({
        {"kid names the second key", sign(good_claims(), key2(), header_for("k2")), std::nullopt},
        {"unknown kid among several keys", sign(good_claims(), key1(), header_for("k3")), kNoKey},
        {"kid differs in case", sign(good_claims(), key1(), header_for("K1")), kNoKey},
        {"no kid takes the first suitable key", sign(good_claims(), key1(), header_for(nullptr)), std::nullopt},
        {"no kid, first key is another's", sign(good_claims(), key2(), header_for(nullptr)), kSignature},
        {"kid needs a key with that kid", sign(good_claims(), key1(), header_for("k1")), kNoKey, expectations(),
         jwks_of(json::array({bare_key1}))},
        {"keyless set", sign(good_claims()), kNoKey, expectations(), jwks_of(json::array())},
        {"EC, encryption and RS512 keys are skipped", sign(good_claims()), kNoKey, expectations(),
         jwks_of(json::array({ec_key, enc_key, rs512_key, key1_lower_kty}))},
        {"a suitable key after unsuitable ones", sign(good_claims()), std::nullopt, expectations(),
         jwks_of(json::array({ec_key, enc_key, rs512_key, key1().jwk("k1")}))},
        {"a key without alg and use is suitable", sign(good_claims(), key1(), header_for(nullptr)), std::nullopt,
         expectations(), jwks_of(json::array({bare_key1}))},
        {"the first match is used even when it lacks n", sign(good_claims()), kBadKey, expectations(),
         jwks_of(json::array({key1_no_n, key1().jwk("k1")}))},
        {"no e", sign(good_claims()), kBadKey, expectations(), jwks_of(json::array({key1_no_e}))},
        {"padded n", sign(good_claims()), kMalformed, expectations(), jwks_of(json::array({key1_padded_n}))},
        {"padded e", sign(good_claims()), kMalformed, expectations(), jwks_of(json::array({key1_padded_e}))},
    });
}

TEST(OidcIdToken, Signatures) {
    const std::string good = sign(good_claims());
    const auto dot2 = good.rfind('.');
    std::string flipped_payload = good;
    // Swaps one character five places into the payload segment between A and B. The segment still
    // decodes, but its bytes no longer match the signature.
    flipped_payload[good.find('.') + 5] = flipped_payload[good.find('.') + 5] == 'A' ? 'B' : 'A';
    json other = good_claims();
    other["sub"] = "user-2";
    const std::string other_claims = sign(other, key1());
    // The 1024-bit key signs the token correctly, yet the case expects the signature error, so a
    // key of that size is refused.
    const RsaKey small = RsaKey::generate(1024);
    json small_jwk = small.jwk("k1");
    // With e = 1 the "signature" is the padded digest itself: anyone could forge it.
    json weird_exponent = key1().jwk("k1");
    weird_exponent["e"] = base64url(std::string(1, '\x01'));
    const std::string forged_input = good.substr(0, dot2);
    unsigned char digest[32];
    unsigned int digest_length = 0;
    EVP_Digest(forged_input.data(), forged_input.size(), digest, &digest_length, EVP_sha256(), nullptr);
    const std::string digest_info("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    // Lays out by hand a 256-byte RS256 block for the digest of header.payload: the bytes 00 01,
    // then 256 - 3 - 19 - 32 = 202 bytes of 0xff, a zero byte, the 19-byte prefix and the 32
    // digest bytes.
    std::string encoded = std::string("\x00\x01", 2) + std::string(256 - 3 - 19 - 32, '\xff') + std::string(1, '\0') +
                          digest_info + std::string(reinterpret_cast<const char*>(digest), 32);
    const std::string forged = forged_input + "." + base64url(encoded);

    // An empty signature, one a byte short, one with an extra zero byte and a key whose modulus
    // decodes to zero bytes all give the signature error, not a malformed or bad-key one.
    run({
        {"signed by another key under this kid", sign(good_claims(), key2(), header_for("k1")), kSignature},
        {"payload changed after signing", flipped_payload, kSignature},
        {"signature of another token", good.substr(0, dot2) + other_claims.substr(other_claims.rfind('.')),
         kSignature},
        {"empty signature", good.substr(0, dot2 + 1), kSignature},
        {"truncated signature",
         good.substr(0, dot2 + 1) + base64url(key1().sign_rs256(good.substr(0, dot2)).substr(0, 255)), kSignature},
        {"signature with a byte more",
         good.substr(0, dot2 + 1) + base64url(key1().sign_rs256(good.substr(0, dot2)) + '\0'), kSignature},
        {"1024-bit key", sign(good_claims(), small), kSignature, expectations(), jwks_of(json::array({small_jwk}))},
        {"exponent 1", forged, kSignature, expectations(), jwks_of(json::array({weird_exponent}))},
        {"modulus of zero bytes", sign(good_claims()), kSignature, expectations(),
         jwks_of(json::array({{{"kty", "RSA"}, {"kid", "k1"}, {"n", ""}, {"e", "AQAB"}}}))},
    });
}

TEST(OidcIdToken, ClaimChecks) {
    // merge_patch removes a member whose patch value is null, so {"exp", nullptr} below deletes
    // exp instead of setting it to null.
    auto with = [](const json& patch) {
        json claims = good_claims();
        claims.merge_patch(patch);
        return sign(claims);
    };
    auto without = [](const char* claim) {
        json claims = good_claims();
        claims.erase(claim);
        return sign(claims);
    };
    // These payloads are raw text signed as they stand, so the signature passes and the payload
    // error is reached.
    const std::string p_not_json = sign_segments(base64url(header_for().dump()), base64url("{\"iss\":"));
    const std::string p_array = sign_segments(base64url(header_for().dump()), base64url("[1,2]"));
    const std::string p_string = sign_segments(base64url(header_for().dump()), base64url("\"claims\""));
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();

    // Each "checked before" case breaks two claims and expects the earlier error, which fixes the
    // order iss, aud, nonce, exp, iat. aud may be the client id as a string, or a list holding it
    // as a string among any other values. When the list holds more than one string, azp must be
    // the client id; azp is ignored when aud is a single string. exp must be a JSON integer within
    // int64, otherwise the missing-expiry error is given. With kNow = 1,800,000,000, exp
    // 1,799,999,940 has expired and exp 1,799,999,941 is accepted: a 60-second leeway. The cases
    // at the ends of the int64 range need these comparisons to work without overflow.
    run({
        {"payload not JSON", p_not_json, kPayload},
        {"payload an array", p_array, kPayload},
        {"payload a string", p_string, kPayload},
        {"iss wrong", with({{"iss", "https://id.example.test/realms/tenant-other"}}), kIss},
        {"iss with trailing slash", with({{"iss", std::string(kIssuer) + "/"}}), kIss},
        {"iss missing", without("iss"), kIss},
        {"iss a number", with({{"iss", 1}}), kIss},
        {"iss an array", with({{"iss", {kIssuer}}}), kIss},
        {"iss checked before nonce", with({{"iss", "x"}, {"nonce", "y"}}), kIss},
        {"aud wrong", with({{"aud", "someone-else"}}), kAud},
        {"aud missing", without("aud"), kAud},
        {"aud a number", with({{"aud", 5}}), kAud},
        {"aud empty list", with({{"aud", json::array()}}), kAud},
        {"aud list without client", with({{"aud", {"a", "b"}}}), kAud},
        {"aud list of one", with({{"aud", {kClient}}}), std::nullopt},
        {"aud one text among other values", with({{"aud", {kClient, 5, nullptr}}}), std::nullopt},
        {"aud two entries without azp", with({{"aud", {kClient, "other"}}}), kAud},
        {"aud two entries, azp another", with({{"aud", {kClient, "other"}}, {"azp", "other"}}), kAud},
        {"aud two entries, azp a number", with({{"aud", {kClient, "other"}}, {"azp", 1}}), kAud},
        {"aud two entries, azp the client", with({{"aud", {kClient, "other"}}, {"azp", kClient}}), std::nullopt},
        {"aud text, azp another", with({{"aud", kClient}, {"azp", "other"}}), std::nullopt},
        {"aud checked before nonce", with({{"aud", "x"}, {"nonce", "y"}}), kAud},
        {"nonce wrong", with({{"nonce", "other"}}), kNonce},
        {"nonce missing", without("nonce"), kNonce},
        {"nonce a number", with({{"nonce", 1}}), kNonce},
        {"nonce checked before exp", with({{"nonce", "x"}, {"exp", nullptr}}), kNonce},
        {"exp missing", without("exp"), kNoExp},
        {"exp text", with({{"exp", "1800000300"}}), kNoExp},
        {"exp fractional", with({{"exp", 1800000300.5}}), kNoExp},
        {"exp float with integral value", with({{"exp", 1800000300.0}}), kNoExp},
        {"exp above 64 bits", sign_segments(base64url(header_for().dump()),
                                            base64url(R"({"iss":")" + std::string(kIssuer) + R"(","aud":")" + kClient +
                                                      R"(","nonce":")" + kNonceValue +
                                                      R"(","exp":9223372036854775808})")),
         kNoExp},
        {"exp now - 60 is expired", with({{"exp", kNow - 60}}), kExpired},
        {"exp now - 59 is accepted", with({{"exp", kNow - 59}}), std::nullopt},
        {"exp long past", with({{"exp", 0}}), kExpired},
        {"exp most negative", with({{"exp", min}}), kExpired},
        {"exp at the top of the range", with({{"exp", max}}), std::nullopt},
        {"exp at the top, clock at the top", with({{"exp", max}, {"iat", max - 100}}), std::nullopt,
         expectations(max - 1)},
        {"clock at the top, exp max - 59", with({{"exp", max - 59}}), std::nullopt, expectations(max - 1)},
        {"expiry checked before iat", with({{"exp", kNow - 60}, {"iat", kNow + 1000}}), kExpired},
        {"iat now + 60 is accepted", with({{"iat", kNow + 60}}), std::nullopt},
        {"iat now + 61 is refused", with({{"iat", kNow + 61}}), kIat},
        {"iat far future", with({{"iat", max}}), kIat},
        {"iat with the clock near the top", with({{"iat", max}, {"exp", max}}), std::nullopt,
         expectations(max - 30)},
        {"iat absent", without("iat"), std::nullopt},
        {"iat text is not checked", with({{"iat", "soon"}}), std::nullopt},
        {"iat fractional is not checked", with({{"iat", 9e18}}), std::nullopt},
        {"iat negative", with({{"iat", -5}}), std::nullopt},
    });
}

// The pieces of a sign-in against the loopback identity provider and manager,
// over real HTTPS: issuer lookup, discovery, code exchange, key set, verification.
TEST(OidcIdToken, AgainstTheTestIdentityProvider) {
    halvix::test::TestServer server;
    halvix::test::IdentityProvider idp(server, "acme");
    halvix::test::ManagerStub manager(server);
    // The manager stub is told to confirm this provider's issuer with the slug "acme", so the
    // lookup below answers 200 with a config.
    manager.confirm_issuer(idp.issuer(), "acme");
    const auto options = server.client_options();

    http::Request lookup;
    // The issuer is form-urlencoded because it is sent as a query value and contains ':' and '/'.
    lookup.url = manager.url() + "/api/auth/config?issuer=" + halvix::common::encoding::form_urlencode(idp.issuer());
    lookup.timeout = std::chrono::seconds(10);
    auto lookup_reply = http::send(lookup, options);
    ASSERT_TRUE(lookup_reply) << lookup_reply.error().message;
    ASSERT_EQ(lookup_reply->status, 200);
    auto config = oidc::parse_issuer_config(lookup_reply->body);
    ASSERT_TRUE(config) << config.error();
    // The base is passed with a trailing slash; judge_issuer strips trailing slashes, as the shape
    // cases show.
    const auto slug = oidc::judge_issuer(idp.issuer(), idp.base() + "/",
                                         oidc::IssuerLookup::answered(lookup_reply->status, *config));
    ASSERT_TRUE(slug) << slug.error();
    EXPECT_EQ(*slug, "acme");

    http::Request discovery_request;
    discovery_request.url = idp.discovery_url();
    auto discovery = http::send(discovery_request, options);
    ASSERT_TRUE(discovery);
    const json document = json::parse(discovery->body);
    EXPECT_EQ(document["issuer"], idp.issuer());

    http::Request token_request;
    token_request.method = http::Method::Post;
    token_request.url = document["token_endpoint"].get<std::string>();
    // The code is issued for the nonce "nonce-123", which the returned ID token carries and the
    // verification below expects.
    token_request.form({{"grant_type", "authorization_code"},
                        {"client_id", kClient},
                        {"code", idp.issue_code("nonce-123")},
                        {"redirect_uri", "http://127.0.0.1:1/callback"},
                        {"code_verifier", "verifier"}});
    auto token_reply = http::send(token_request, options);
    ASSERT_TRUE(token_reply);
    ASSERT_EQ(token_reply->status, 200) << token_reply->body;
    const json tokens = json::parse(token_reply->body);

    http::Request jwks_request;
    jwks_request.url = document["jwks_uri"].get<std::string>();
    auto jwks_reply = http::send(jwks_request, options);
    ASSERT_TRUE(jwks_reply);
    auto jwks = oidc::parse_jwks(jwks_reply->body);
    ASSERT_TRUE(jwks) << jwks.error();

    // The clock comes from unix_now because the provider stamps its tokens with real times, not
    // with kNow.
    const auto claims = oidc::verify_id_token(tokens["id_token"].get<std::string>(), *jwks,
                                              {idp.issuer(), kClient, "nonce-123", halvix::test::unix_now()});
    ASSERT_TRUE(claims) << claims.error();
    EXPECT_EQ((*claims)["sub"], idp.subject());

    // The same code a second time is refused by the provider; a wrong nonce by the check.
    auto again = http::send(token_request, options);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(oidc::verify_id_token(tokens["id_token"].get<std::string>(), *jwks,
                                    {idp.issuer(), kClient, "other", halvix::test::unix_now()})
                  .error(),
              kNonce);

    // The manager refuses an issuer it does not know.
    lookup.url = manager.url() + "/api/auth/config?issuer=x";
    auto refused = http::send(lookup, options);
    ASSERT_TRUE(refused);
    // Only the status goes into the lookup, with no config. The 404 from the manager maps to the
    // message that sign-in is not possible for this organisation.
    EXPECT_EQ(oidc::judge_issuer(idp.issuer(), idp.base(), oidc::IssuerLookup::answered(refused->status)).error(),
              "この組織ではサインインできません。管理者に確認してください");
}

}  // namespace
