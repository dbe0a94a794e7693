#pragma once
// The device key and its proofs of possession.
//
// The device key is a P-256 key pair kept in the credential store (account
// "device-key-v1") as a PKCS#8 document; it is made once and then read on every
// use. A key that does not read back (wrong length, not P-256, public point not
// matching the private scalar) is never used and never replaced: every load
// fails with kKeyUnreadable until the item is repaired.
//
// A proof is a DPoP proof (RFC 9449) for one request:
//   header {"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":…,"y":…},"typ":"dpop+jwt"}
//   claims {"ath":…,"htm":"POST","htu":"https://host/path","iat":…,"jti":uuid-v4}
// both compact JSON with keys in byte order, signed with ES256 in the 64-byte
// r||s form, each part Base64url without padding.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/crypto/p256.hpp"

namespace halvix::infrastructure::credential_store {
class Store;
}

namespace halvix::application::manager_sync::device_key {

inline constexpr std::string_view kKeyUnreadable = "端末の鍵を読めませんでした";
inline constexpr std::string_view kKeyNotCreated = "端末の鍵を作れませんでした";
inline constexpr std::string_view kInvalidUrl = "URL が不正です";
inline constexpr std::string_view kSigningFailed = "端末の証明に署名できませんでした";

// A random version-4 UUID text (36 lower-case characters).
std::string uuid_v4();

// The request URL as a proof names it: parsed by the URL standard, query and
// fragment removed, serialised again (so the default port goes and the scheme
// and host are lower case). kInvalidUrl when it does not parse.
std::expected<std::string, std::string> htu(std::string_view url);

class DeviceKey {
public:
    // Loads the stored key, or makes, stores and returns a new one when none is
    // stored. When two callers (threads or processes) make the first key at once,
    // both end with the one that was stored first. Store errors pass unchanged.
    static std::expected<DeviceKey, std::string> load_or_create();
    static std::expected<DeviceKey, std::string> load_or_create(infrastructure::credential_store::Store& store);

    // The proof for one request (a new "jti" each time).
    [[nodiscard]] std::expected<std::string, std::string> proof(
        std::string_view method, std::string_view url, std::string_view access_token,
        const common::time::Clock& clock = common::time::system_clock()) const;

    // {"crv":"P-256","kty":"EC","x":…,"y":…}
    [[nodiscard]] common::json::Json jwk() const;
    [[nodiscard]] const std::string& public_point() const { return key_.public_point(); }

private:
    explicit DeviceKey(platform::crypto::P256Key key) : key_(std::move(key)) {}
    platform::crypto::P256Key key_;
};

}  // namespace halvix::application::manager_sync::device_key
