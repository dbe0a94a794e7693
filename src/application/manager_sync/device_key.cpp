/*
 * Loads the device's P-256 key from the credential store, or makes and stores one, and turns it
 * into signed DPoP proofs. `load_or_create` parses a stored PKCS#8 item when there is one.
 * Otherwise it generates a key, stores it only if the item is still absent, and then parses
 * whatever the store kept. `proof` builds a header that carries the public key as a JWK and claims
 * that bind the method, the normalised URL, a hash of the access token, the time and a fresh id.
 * It then signs "header.claims" and appends the signature.
 */
#include "application/manager_sync/device_key.hpp"

#include "common/encoding.hpp"
#include "common/try.hpp"
#include "infrastructure/credential_store.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/url.hpp"

namespace halvix::application::manager_sync::device_key {

namespace json = common::json;
namespace encoding = common::encoding;
namespace store = infrastructure::credential_store;

namespace {

std::expected<DeviceKey, std::string> unreadable() { return std::unexpected(std::string(kKeyUnreadable)); }

// Only the bytes a to z change, so "post" becomes "POST". Other bytes, including non-ASCII ones,
// pass through unchanged, whatever the locale.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::string uuid_v4() { return platform::crypto::uuid_v4(); }

std::expected<std::string, std::string> htu(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return std::unexpected(std::string(kInvalidUrl));
    parsed->set_query(std::nullopt);
    parsed->set_fragment(std::nullopt);
    return parsed->href();
}

std::expected<DeviceKey, std::string> DeviceKey::load_or_create() { return load_or_create(store::default_store()); }

std::expected<DeviceKey, std::string> DeviceKey::load_or_create(store::Store& credentials) {
    auto stored = store::get_device_key(credentials);
    // Store errors pass through unchanged, so a keyring that cannot be read never leads to a new
    // key being generated.
    HALVIX_TRY(stored);
    if (*stored) {
        auto key = platform::crypto::P256Key::from_pkcs8((*stored)->view());
        // A stored item that does not parse fails here and never falls through to generation, so a
        // damaged key is never overwritten.
        if (!key) return unreadable();
        return DeviceKey(std::move(*key));
    }
    auto fresh = platform::crypto::P256Key::generate();
    if (!fresh) return std::unexpected(std::string(kKeyNotCreated));
    auto document = fresh->to_pkcs8();
    if (!document) return std::unexpected(std::string(kKeyNotCreated));
    infrastructure::SecretString secret(std::move(*document));
    // Whatever the item holds afterwards is the key: ours, or one that another
    // caller stored first.
    auto kept = store::create_device_key_if_absent(credentials, secret.view());
    HALVIX_TRY(kept);
    // Parses the kept item rather than reusing `fresh`, because the kept item may be another
    // caller's key that was stored first.
    auto key = platform::crypto::P256Key::from_pkcs8(kept->view());
    if (!key) return unreadable();
    return DeviceKey(std::move(*key));
}

json::Json DeviceKey::jwk() const {
    // The point is taken as one leading byte followed by 32-byte x and 32-byte y, which makes 65
    // bytes: x is bytes 1 to 32 and y is bytes 33 to 64.
    const std::string& point = key_.public_point();
    return json::Json{{"crv", "P-256"},
                      {"kty", "EC"},
                      {"x", encoding::base64url_encode(std::string_view(point).substr(1, 32))},
                      {"y", encoding::base64url_encode(std::string_view(point).substr(33, 32))}};
}

std::expected<std::string, std::string> DeviceKey::proof(std::string_view method, std::string_view url,
                                                         std::string_view access_token,
                                                         const common::time::Clock& clock) const {
    const auto now = clock.now();
    auto target = htu(url);
    HALVIX_TRY(target);
    // The "ath" claim is the Base64url SHA-256 of the exact token text, so the proof only fits
    // this bearer.
    const auto digest = platform::crypto::sha256(access_token);
    const json::Json header{{"alg", "ES256"}, {"jwk", jwk()}, {"typ", "dpop+jwt"}};
    const json::Json claims{
        {"ath", encoding::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))},
        {"htm", upper_ascii(method)},
        {"htu", std::move(*target)},
        {"iat", common::time::unix_seconds(now)},
        {"jti", uuid_v4()}};
    // The signing input is the compact JWS form "header.claims". The signature becomes the third
    // dot-separated part.
    std::string signing_input = encoding::base64url_encode(json::dump_compact(header));
    signing_input += '.';
    signing_input += encoding::base64url_encode(json::dump_compact(claims));
    auto signature = key_.sign_es256(signing_input);
    if (!signature) return std::unexpected(std::string(kSigningFailed));
    signing_input += '.';
    signing_input += encoding::base64url_encode(*signature);
    return signing_input;
}

}  // namespace halvix::application::manager_sync::device_key
