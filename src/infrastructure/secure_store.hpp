#pragma once
// Secrets kept encrypted in the table `secure_secret`: XChaCha20-Poly1305 under the
// 32-byte data key of the credential store, each record bound to its name through
// the associated data "<label>:<namespace>:<account>". Elsewhere a secret is pointed
// at by its secure reference "secure:<namespace>:<account>".
//
// Every operation works on a connection the caller holds exclusively (for the shared
// `DesktopDatabase`: under its lock) and takes no lock of its own; the overloads on
// the shared `DesktopDatabase` take its lock only around the statements, never while
// the credential store is asked for the data key.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::infrastructure::sqlite {
class DesktopDatabase;
}

namespace halvix::infrastructure::secure_store {

inline constexpr std::string_view kInvalidReference = "資格情報参照が不正です";
inline constexpr std::string_view kMasterKeyMissing = "master keyが見つかりません";
inline constexpr std::string_view kEncryptFailed = "secretの暗号化に失敗しました";
inline constexpr std::string_view kUnsupportedFormat = "未対応のsecret暗号化形式です";
inline constexpr std::string_view kDecryptFailed = "secretの復号に失敗しました";
inline constexpr std::string_view kNotUtf8 = "secretの文字列変換に失敗しました: {}";

inline constexpr std::string_view kReferencePrefix = "secure:";
inline constexpr std::string_view kAlgorithm = "xchacha20-poly1305";
inline constexpr std::int64_t kKeyVersion = 1;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// Bound into every record's associated data; changing it makes every stored record
// unreadable.
inline constexpr std::string_view kAssociatedDataLabel = "halvix-desktop-secure-store-v1";

// The name of a secret.
struct SecretName {
    std::string name_space;
    std::string account;
    friend bool operator==(const SecretName&, const SecretName&) = default;
};

// Both parts non-empty, valid UTF-8, without ":" and without Unicode white space;
// otherwise "資格情報参照が不正です".
std::expected<void, std::string> validate_namespace_account(std::string_view name_space, std::string_view account);

// "secure:" + namespace + ":" + account, split at the first ":" after the prefix;
// both parts must pass `validate_namespace_account`.
std::expected<SecretName, std::string> parse_secure_reference(std::string_view reference);

// "secure:{namespace}:{account}" (names are not checked here).
std::string format_secure_reference(std::string_view name_space, std::string_view account);

// "<label>:<namespace>:<account>".
std::string associated_data(std::string_view name_space, std::string_view account);

// XChaCha20-Poly1305 (IETF construction): ciphertext with the 16-byte tag appended,
// or "secretの暗号化に失敗しました". The nonce must be 24 bytes.
std::expected<std::string, std::string> seal(const MasterKey& key, std::string_view nonce,
                                             std::string_view associated, std::string_view plaintext);
// The plaintext bytes, or "secretの復号に失敗しました" for a wrong key, an altered
// byte, other associated data, a nonce that is not 24 bytes or a text shorter than a tag.
std::expected<SecretString, std::string> open(const MasterKey& key, std::string_view nonce,
                                              std::string_view associated, std::string_view ciphertext);

// What the operations use besides the connection.
struct Environment {
    credential_store::Store* store = nullptr;          // the credential store; default_store() when null
    const common::time::Clock* clock = nullptr;        // the wall clock when null
};

// Encrypts `plaintext` under the data key (made and stored first if there is none) with
// a fresh nonce and upserts the record; returns the secure reference.
std::expected<std::string, std::string> put_secret(sqlite::Connection& connection, std::string_view name_space,
                                                   std::string_view account, std::string_view plaintext,
                                                   const Environment& environment = {});

// As `put_secret`, sealed under a data key the caller read (or made) before it
// took the connection's lock: the credential store is not asked here.
std::expected<std::string, std::string> put_secret_with_master_key(sqlite::Connection& connection,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   std::string_view plaintext, const MasterKey& key,
                                                                   const Environment& environment = {});

// As `put_secret`, on the shared database handle, whose lock is not held while
// the credential store is asked for (or makes) the data key.
std::expected<std::string, std::string> put_secret(sqlite::DesktopDatabase& database, std::string_view name_space,
                                                   std::string_view account, std::string_view plaintext,
                                                   const Environment& environment = {});

// The plaintext; none when no record exists (the credential store is then not asked).
std::expected<std::optional<SecretString>, std::string> get_secret(sqlite::Connection& connection,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   const Environment& environment = {});

// As `get_secret`, on the shared database handle, whose lock is never held
// while the credential store is asked (a keyring waiting for an unlock prompt
// holds up no other use of the database): whether the record exists is read
// under the lock, then the data key without it, then the record under it again.
std::expected<std::optional<SecretString>, std::string> get_secret(sqlite::DesktopDatabase& database,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   const Environment& environment = {});

// As `get_secret`, with a data key the caller fetched once for many reads.
std::expected<std::optional<SecretString>, std::string> get_secret_with_master_key(
    sqlite::Connection& connection, std::string_view name_space, std::string_view account, const MasterKey& key);

// Removes the record; a name without one is no error. The credential store is not asked.
std::expected<void, std::string> delete_secret(sqlite::Connection& connection, std::string_view name_space,
                                               std::string_view account);

}  // namespace halvix::infrastructure::secure_store
