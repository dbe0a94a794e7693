/*
 * Serves a fake OpenID Connect identity provider and a fake manager API from a TestServer for
 * sign-in tests. RsaKey wraps an OpenSSL RSA key that signs RS256 and exports itself as a JWK, and
 * make_jwt joins base64url segments into compact JWTs. IdentityProvider registers discovery,
 * certificate, token, userinfo and logout routes under /realms/tenant-<realm_key> when built and
 * removes them when destroyed; the handlers capture it, so it must be destroyed before the server.
 * Codes from issue_code and refresh tokens each work for one exchange. A single mutex guards the
 * state shared by route handlers and test code.
 */
#include "support/identity_provider.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace halvix::test {

namespace {

EVP_PKEY* as_key(void* key) { return static_cast<EVP_PKEY*>(key); }

// Returns an RSA component as unsigned big-endian bytes with no leading zeros, e.g. the exponent
// 65537 gives the three bytes 01 00 01.
std::string bignum_param(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
        throw std::runtime_error("RSA key parameter");
    }
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
    BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
    // EVP_PKEY_get_bn_param allocated the BIGNUM for the caller, so it is freed here.
    BN_free(value);
    return bytes;
}

}  // namespace

// Base64url without padding: three bytes become four characters, a trailing byte two and two
// trailing bytes three. Empty input gives an empty string. For example "Ma" (0x4D 0x61) gives
// indexes 19, 22 and 4, that is "TWE".
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const auto c = static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[a >> 2U];
        out += kAlphabet[((a & 0x03U) << 4U) | (b >> 4U)];
        out += kAlphabet[((b & 0x0FU) << 2U) | (c >> 6U)];
        out += kAlphabet[c & 0x3FU];
    }
    if (bytes.size() - i == 1) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        out += kAlphabet[a >> 2U];
        out += kAlphabet[(a & 0x03U) << 4U];
    } else if (bytes.size() - i == 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        out += kAlphabet[a >> 2U];
        out += kAlphabet[((a & 0x03U) << 4U) | (b >> 4U)];
        out += kAlphabet[(b & 0x0FU) << 2U];
    }
    return out;
}

// Whole seconds since the Unix epoch, used for iat and exp.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RsaKey RsaKey::generate(int bits) {
    RsaKey key;
    key.key_ = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (key.key_ == nullptr) {
        // The OpenSSL error queue is cleared so a later check does not see this stale error.
        ERR_clear_error();
        throw std::runtime_error("RSA key generation failed");
    }
    return key;
}

// Each (bits, index) pair is generated once per process and kept until exit; a different index
// gives a distinct key of the same size. The mutex covers the first-use generation when tests run
// on several threads, and the unique_ptr keeps returned references valid as the map grows.
const RsaKey& RsaKey::shared(int bits, int index) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::unique_ptr<RsaKey>> keys;
    const std::lock_guard lock(mutex);
    auto& slot = keys[{bits, index}];
    if (!slot) {
        slot = std::make_unique<RsaKey>(generate(bits));
    }
    return *slot;
}

// The moved-from key holds null, and EVP_PKEY_free of null does nothing, so its destructor is
// harmless.
RsaKey::RsaKey(RsaKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

RsaKey& RsaKey::operator=(RsaKey&& other) noexcept {
    // The target's old key passes to other and is freed by other's destructor.
    std::swap(key_, other.key_);
    return *this;
}

RsaKey::~RsaKey() { EVP_PKEY_free(as_key(key_)); }

int RsaKey::bits() const { return EVP_PKEY_get_bits(as_key(key_)); }

std::string RsaKey::modulus() const { return bignum_param(as_key(key_), OSSL_PKEY_PARAM_RSA_N); }

std::string RsaKey::exponent() const { return bignum_param(as_key(key_), OSSL_PKEY_PARAM_RSA_E); }

std::string RsaKey::sign_rs256(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t length = 0;
    std::string signature;
    // Two-step EVP_DigestSign: the first call, with no buffer, gives the maximum length, and the
    // second signs and reports the real length.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, as_key(key_)) == 1 &&
        EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
            1) {
        signature.resize(length);
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
            signature.clear();
        }
        signature.resize(length);
    }
    EVP_MD_CTX_free(ctx);
    // Any failed step leaves the signature empty, which throws once the context has been freed.
    if (signature.empty()) {
        ERR_clear_error();
        throw std::runtime_error("RS256 signing failed");
    }
    return signature;
}

// kid is added only when given, and alg and use only when with_alg_and_use is set.
nlohmann::json RsaKey::jwk(std::optional<std::string> kid, bool with_alg_and_use) const {
    nlohmann::json jwk = {{"kty", "RSA"}, {"n", base64url(modulus())}, {"e", base64url(exponent())}};
    if (kid) {
        jwk["kid"] = *kid;
    }
    if (with_alg_and_use) {
        jwk["alg"] = "RS256";
        jwk["use"] = "sig";
    }
    return jwk;
}

// The signature is joined as given, so it need not match the header and claims.
std::string make_jwt_with_signature(const nlohmann::json& header, const nlohmann::json& claims,
                                    std::string_view signature) {
    return base64url(header.dump()) + "." + base64url(claims.dump()) + "." + base64url(signature);
}

std::string make_jwt(const nlohmann::json& header, const nlohmann::json& claims, const RsaKey& key) {
    // The signature covers exactly the ASCII text "base64url(header).base64url(claims)" built from
    // the compact dump of each.
    const std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    return signing_input + "." + base64url(key.sign_rs256(signing_input));
}

// Every provider uses the shared default key under the fixed kid "test-key-1", so tokens from
// providers built with the same default key verify against each other's JWKS.
IdentityProvider::IdentityProvider(TestServer& server, std::string realm_key)
    : server_(server), realm_key_(std::move(realm_key)), key_(&RsaKey::shared()), kid_("test-key-1") {
    const std::string realm = realm_path();
    server_.route("GET", realm + "/.well-known/openid-configuration",
                  [this](const RecordedRequest&) { return Reply::json(200, discovery()); });
    server_.route("GET", realm + "/protocol/openid-connect/certs",
                  [this](const RecordedRequest&) { return Reply::json(200, jwks()); });
    server_.route("POST", realm + "/protocol/openid-connect/token",
                  [this](const RecordedRequest& request) { return token_reply(request); });
    server_.route("GET", realm + "/protocol/openid-connect/userinfo", [this](const RecordedRequest& request) {
        const auto authorization = request.header("Authorization");
        if (!authorization || !authorization->starts_with("Bearer ")) {
            return Reply::json(401, {{"error", "invalid_token"}});
        }
        const std::lock_guard lock(mutex_);
        // Any Bearer value is accepted. A userinfo set to an object replaces the default body,
        // which holds only the current subject.
        nlohmann::json info = userinfo_.is_object() ? userinfo_ : nlohmann::json{{"sub", subject_}};
        return Reply::json(200, info);
    });
    server_.route("GET", realm + "/protocol/openid-connect/logout",
                  [](const RecordedRequest&) { return Reply::text(200, "signed out", "text/html"); });
    server_.route("POST", realm + "/protocol/openid-connect/logout",
                  [](const RecordedRequest&) { return Reply::empty(204); });
}

// Removes the same six routes that the constructor registered, so the server no longer calls
// handlers holding this.
IdentityProvider::~IdentityProvider() {
    const std::string realm = realm_path();
    server_.remove_route("GET", realm + "/.well-known/openid-configuration");
    server_.remove_route("GET", realm + "/protocol/openid-connect/certs");
    server_.remove_route("POST", realm + "/protocol/openid-connect/token");
    server_.remove_route("GET", realm + "/protocol/openid-connect/userinfo");
    server_.remove_route("GET", realm + "/protocol/openid-connect/logout");
    server_.remove_route("POST", realm + "/protocol/openid-connect/logout");
}

// For realm key "a1" the path is "/realms/tenant-a1", and the issuer is the server's URL for that
// path.
std::string IdentityProvider::realm_path() const { return "/realms/tenant-" + realm_key_; }
std::string IdentityProvider::issuer() const { return server_.url(realm_path()); }
std::string IdentityProvider::discovery_url() const { return issuer() + "/.well-known/openid-configuration"; }
std::string IdentityProvider::token_endpoint() const { return issuer() + "/protocol/openid-connect/token"; }
std::string IdentityProvider::jwks_uri() const { return issuer() + "/protocol/openid-connect/certs"; }
std::string IdentityProvider::userinfo_endpoint() const { return issuer() + "/protocol/openid-connect/userinfo"; }
std::string IdentityProvider::end_session_endpoint() const { return issuer() + "/protocol/openid-connect/logout"; }

nlohmann::json IdentityProvider::discovery() const {
    return {
        {"issuer", issuer()},
        {"authorization_endpoint", issuer() + "/protocol/openid-connect/auth"},
        {"token_endpoint", token_endpoint()},
        {"jwks_uri", jwks_uri()},
        {"userinfo_endpoint", userinfo_endpoint()},
        {"end_session_endpoint", end_session_endpoint()},
        {"response_types_supported", {"code"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"RS256"}},
    };
}

// A single-key set, published under kid_.
nlohmann::json IdentityProvider::jwks() const { return {{"keys", {key_->jwk(kid_)}}}; }

// Claims are layered: the standard ones, then set_extra_claims under the lock, then the nonce,
// then this call's extra_claims. Later layers win, and as a JSON merge patch a null value removes
// a claim, so {"exp": null} yields a token without exp.
std::string IdentityProvider::id_token(const std::optional<std::string>& nonce,
                                       const nlohmann::json& extra_claims) const {
    const std::int64_t now = unix_now();
    nlohmann::json claims;
    {
        const std::lock_guard lock(mutex_);
        claims = {{"iss", issuer()}, {"aud", kClientId}, {"azp", kClientId}, {"sub", subject_},
                  {"iat", now},      {"exp", now + lifetime_}};
        claims.merge_patch(extra_claims_);
    }
    if (nonce) {
        claims["nonce"] = *nonce;
    }
    claims.merge_patch(extra_claims);
    return make_jwt({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}}, claims, *key_);
}

// Unlike the ID token, this one has no aud and takes no extra claims.
std::string IdentityProvider::access_token() const {
    const std::int64_t now = unix_now();
    nlohmann::json claims;
    {
        const std::lock_guard lock(mutex_);
        claims = {{"iss", issuer()}, {"sub", subject_}, {"azp", kClientId},
                  {"iat", now},      {"exp", now + lifetime_}, {"typ", "Bearer"}};
    }
    return make_jwt({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}}, claims, *key_);
}

// The counter is shared with refresh tokens, so for realm "a1" the third value issued is
// "code-a1-3". The stored nonce goes into the ID token when the code is exchanged.
std::string IdentityProvider::issue_code(const std::string& nonce) {
    const std::lock_guard lock(mutex_);
    std::string code = fmt::format("code-{}-{}", realm_key_, ++counter_);
    codes_[code] = nonce;
    return code;
}

void IdentityProvider::set_subject(std::string subject) {
    const std::lock_guard lock(mutex_);
    subject_ = std::move(subject);
}

void IdentityProvider::set_lifetime(std::int64_t seconds) {
    const std::lock_guard lock(mutex_);
    lifetime_ = seconds;
}

void IdentityProvider::set_extra_claims(nlohmann::json claims) {
    const std::lock_guard lock(mutex_);
    extra_claims_ = std::move(claims);
}

void IdentityProvider::set_userinfo(nlohmann::json userinfo) {
    const std::lock_guard lock(mutex_);
    userinfo_ = std::move(userinfo);
}

std::string IdentityProvider::subject() const {
    const std::lock_guard lock(mutex_);
    return subject_;
}

// The tokens are built after the lock is released, because access_token and id_token lock the same
// non-recursive mutex.
nlohmann::json IdentityProvider::token_body(const std::optional<std::string>& nonce) {
    std::string refresh;
    std::int64_t lifetime = 0;
    {
        const std::lock_guard lock(mutex_);
        refresh = fmt::format("refresh-{}-{}", realm_key_, ++counter_);
        refresh_tokens_[refresh] = true;
        lifetime = lifetime_;
    }
    return {{"access_token", access_token()}, {"token_type", "Bearer"},   {"expires_in", lifetime},
            {"refresh_token", refresh},       {"id_token", id_token(nonce)}, {"scope", "openid profile email"}};
}

Reply IdentityProvider::token_reply(const RecordedRequest& request) {
    const auto grant = request.form_value("grant_type");
    // The client is checked first, so a wrong or missing client_id gives 401 even for an unknown
    // grant.
    if (request.form_value("client_id") != std::optional<std::string>(kClientId)) {
        return Reply::json(401, {{"error", "invalid_client"}});
    }
    if (grant == "authorization_code") {
        std::optional<std::string> nonce;
        {
            const std::lock_guard lock(mutex_);
            const auto code = request.form_value("code");
            auto it = code ? codes_.find(*code) : codes_.end();
            if (it == codes_.end()) {
                return Reply::json(400, {{"error", "invalid_grant"}});
            }
            nonce = it->second;
            codes_.erase(it);  // a code is good for one exchange
        }
        std::chrono::milliseconds delay{0};
        {
            const std::lock_guard lock(mutex_);
            delay = code_exchange_delay_;
        }
        // The reply is held back by the delay configured with set_code_exchange_delay.
        return Reply::json(200, token_body(nonce)).with_delay(delay);
    }
    if (grant == "refresh_token") {
        {
            const std::lock_guard lock(mutex_);
            const auto token = request.form_value("refresh_token");
            auto it = token ? refresh_tokens_.find(*token) : refresh_tokens_.end();
            if (it == refresh_tokens_.end()) {
                return Reply::json(400, {{"error", "invalid_grant"}});
            }
            // The used refresh token is removed, and token_body registers its replacement, so each
            // refresh token works once.
            refresh_tokens_.erase(it);
        }
        return Reply::json(200, token_body(std::nullopt));
    }
    // A missing grant_type also ends here.
    return Reply::json(400, {{"error", "unsupported_grant_type"}});
}

// Until confirm_issuer or answer_issuer_lookup is called, every issuer lookup answers 404.
ManagerStub::ManagerStub(TestServer& server) : server_(server) {
    server_.route("GET", "/auth/desktop/start",
                  [](const RecordedRequest&) { return Reply::text(200, "<html>sign in</html>", "text/html"); });
    server_.route("GET", "/api/auth/config", Reply::json(404, {{"error", "unknown issuer"}}));
}

void IdentityProvider::set_code_exchange_delay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    code_exchange_delay_ = delay;
}

void ManagerStub::confirm_issuer(std::string issuer, std::optional<std::string> tenant_slug) {
    server_.route("GET", "/api/auth/config",
                  [issuer = std::move(issuer), tenant_slug = std::move(tenant_slug)](const RecordedRequest& request) {
                      // Only an exact issuer query gets 200, with tenantSlug added when one was
                      // given.
                      if (request.query_value("issuer") != issuer) {
                          return Reply::json(404, {{"error", "unknown issuer"}});
                      }
                      nlohmann::json body = {{"issuer", issuer}};
                      if (tenant_slug) {
                          body["tenantSlug"] = *tenant_slug;
                      }
                      return Reply::json(200, body);
                  });
}

// The same reply whatever the query.
void ManagerStub::answer_issuer_lookup(Reply reply) { server_.route("GET", "/api/auth/config", std::move(reply)); }

}  // namespace halvix::test
