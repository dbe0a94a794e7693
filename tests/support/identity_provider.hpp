#pragma once
// Identity-provider and manager stand-ins for tests, on a TestServer.
//
// RsaKey and make_jwt build RS256 tokens and key sets in the test (independent
// of the code under test). IdentityProvider plays one OpenID Connect realm
// ("{base}/realms/tenant-{key}"): discovery, key set, token (authorisation-code
// and refresh grants), userinfo and end-session (GET and POST). ManagerStub plays the
// manager's sign-in routes (/api/auth/config and /auth/desktop/start).
//
//   TestServer server;
//   IdentityProvider idp(server, "acme");          // issuer https://127.0.0.1:P/realms/tenant-acme
//   ManagerStub manager(server);                    // same server, manager URL = server.base_url()
//   manager.confirm_issuer(idp.issuer(), "acme");   // 200 {"issuer":..., "tenantSlug":"acme"}
//   std::string code = idp.issue_code("the-nonce"); // what the browser would bring back
//
// Every route can be replaced with server.route(...) (the last one registered wins).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace halvix::test {

// URL-safe Base64 without padding (own implementation for the tests).
std::string base64url(std::string_view bytes);

class RsaKey {
public:
    // A new key of `bits` bits (public exponent 65537).
    static RsaKey generate(int bits = 2048);
    // Keys made once per process and reused: index 0, 1, 2 ... are distinct keys.
    static const RsaKey& shared(int bits = 2048, int index = 0);

    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    ~RsaKey();

    [[nodiscard]] int bits() const;
    // Big-endian modulus and exponent bytes.
    [[nodiscard]] std::string modulus() const;
    [[nodiscard]] std::string exponent() const;
    // RSASSA-PKCS1-v1_5 with SHA-256.
    [[nodiscard]] std::string sign_rs256(std::string_view data) const;
    // {"kty":"RSA","n":...,"e":...} plus "kid", "alg":"RS256" and "use":"sig" when asked.
    [[nodiscard]] nlohmann::json jwk(std::optional<std::string> kid = std::nullopt, bool with_alg_and_use = true) const;

private:
    RsaKey() = default;
    void* key_ = nullptr;  // EVP_PKEY*
};

// header.payload.signature with the header and payload as compact JSON and an
// RS256 signature by `key`.
std::string make_jwt(const nlohmann::json& header, const nlohmann::json& claims, const RsaKey& key);
// The same with a signature given as bytes (for forged and unsigned tokens).
std::string make_jwt_with_signature(const nlohmann::json& header, const nlohmann::json& claims,
                                    std::string_view signature);

// Unix seconds of the real clock.
std::int64_t unix_now();

class IdentityProvider {
public:
    static constexpr const char* kClientId = "halvix-desktop";

    // `realm_key` is the part after "tenant-" in the realm name.
    IdentityProvider(TestServer& server, std::string realm_key = "acme");
    ~IdentityProvider();  // removes its routes
    IdentityProvider(const IdentityProvider&) = delete;
    IdentityProvider& operator=(const IdentityProvider&) = delete;

    // The identity-provider base (server base URL) and this realm's issuer.
    [[nodiscard]] std::string base() const { return server_.base_url(); }
    [[nodiscard]] std::string issuer() const;
    [[nodiscard]] std::string realm_path() const;  // "/realms/tenant-acme"
    [[nodiscard]] std::string discovery_url() const;
    [[nodiscard]] std::string token_endpoint() const;
    [[nodiscard]] std::string jwks_uri() const;
    [[nodiscard]] std::string userinfo_endpoint() const;
    [[nodiscard]] std::string end_session_endpoint() const;
    [[nodiscard]] nlohmann::json discovery() const;

    [[nodiscard]] const RsaKey& key() const { return *key_; }
    [[nodiscard]] const std::string& kid() const { return kid_; }
    [[nodiscard]] nlohmann::json jwks() const;

    // Claims of issued ID tokens: iss, aud (client id), azp, sub, iat, exp (now + lifetime)
    // and nonce, merged with `extra_claims` (a null value removes a claim).
    [[nodiscard]] std::string id_token(const std::optional<std::string>& nonce,
                                       const nlohmann::json& extra_claims = nlohmann::json::object()) const;
    [[nodiscard]] std::string access_token() const;

    // An authorisation code that the token endpoint exchanges once for tokens
    // whose ID token carries `nonce`.
    std::string issue_code(const std::string& nonce);

    void set_subject(std::string subject);
    void set_lifetime(std::int64_t seconds);                // expires_in and exp - iat (default 300)
    void set_extra_claims(nlohmann::json claims);           // merged into every ID token
    void set_userinfo(nlohmann::json userinfo);             // the userinfo reply
    void set_code_exchange_delay(std::chrono::milliseconds delay);  // the code grant answers this late
    [[nodiscard]] std::string subject() const;

private:
    Reply token_reply(const RecordedRequest& request);
    nlohmann::json token_body(const std::optional<std::string>& nonce);

    TestServer& server_;
    std::string realm_key_;
    const RsaKey* key_;
    std::string kid_;

    mutable std::mutex mutex_;
    std::string subject_ = "user-1";
    std::int64_t lifetime_ = 300;
    std::chrono::milliseconds code_exchange_delay_{0};
    nlohmann::json extra_claims_ = nlohmann::json::object();
    nlohmann::json userinfo_;
    std::map<std::string, std::string> codes_;           // code -> nonce
    std::map<std::string, bool> refresh_tokens_;         // issued refresh tokens
    int counter_ = 0;
};

class ManagerStub {
public:
    // Serves the manager routes on `server`; the manager URL is server.base_url()
    // (or base_url() + "/t/" + code when a code is given).
    explicit ManagerStub(TestServer& server);

    [[nodiscard]] std::string url() const { return server_.base_url(); }

    // /api/auth/config answers 200 {"issuer": issuer, "tenantSlug": slug} when the
    // asked issuer equals `issuer`, else 404.
    void confirm_issuer(std::string issuer, std::optional<std::string> tenant_slug);
    // /api/auth/config answers this reply whatever is asked.
    void answer_issuer_lookup(Reply reply);

private:
    TestServer& server_;
};

}  // namespace halvix::test
