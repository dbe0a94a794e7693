/*
 * Keeps secrets in the secure_secret table, each row sealed with XChaCha20-Poly1305 under the
 * master key from the credential store and addressed by a namespace and an account. Every public
 * function first validates both names. put_secret fetches or creates the key, seals the plaintext
 * with a fresh nonce and upserts the row. get_secret checks that a row exists before asking for
 * the key, then opens the row and requires UTF-8 plaintext. The Environment may supply its own
 * credential store and clock; otherwise the default store and the system clock are used.
 */
#include "infrastructure/secure_store.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/crypto/aead.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::infrastructure::secure_store {
namespace {

namespace utf8 = common::utf8;

// On insert, ?7 fills both timestamps. On conflict only updated_at changes, so created_at keeps
// the time of the first write.
constexpr std::string_view kUpsert =
    "INSERT INTO secure_secret(namespace,account,algorithm,key_version,nonce,ciphertext,created_at,updated_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?7) ON CONFLICT(namespace,account) DO UPDATE SET "
    "algorithm=excluded.algorithm,key_version=excluded.key_version,nonce=excluded.nonce,"
    "ciphertext=excluded.ciphertext,updated_at=excluded.updated_at";
constexpr std::string_view kExists = "SELECT EXISTS(SELECT 1 FROM secure_secret WHERE namespace=?1 AND account=?2)";
constexpr std::string_view kSelect =
    "SELECT algorithm,key_version,nonce,ciphertext FROM secure_secret WHERE namespace=?1 AND account=?2";
constexpr std::string_view kDelete = "DELETE FROM secure_secret WHERE namespace=?1 AND account=?2";

// These sizes are checked at compile time against the cipher's, because open and
// get_secret_with_master_key test lengths with the local constants.
static_assert(kNonceSize == platform::crypto::kXChaCha20Poly1305NonceSize);
static_assert(kTagSize == platform::crypto::kXChaCha20Poly1305TagSize);
static_assert(MasterKey::kSize == platform::crypto::kXChaCha20Poly1305KeySize);

std::unexpected<std::string> invalid_reference() { return std::unexpected(std::string(kInvalidReference)); }

// A name is rejected when it is empty, is not UTF-8, contains ':' or contains any scalar that is
// white space. The colon rule is what lets parse_secure_reference split at the first colon. For
// example, "a b" fails on the space.
bool is_valid_name(std::string_view name) {
    if (name.empty() || !utf8::is_valid(name)) return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        if (utf8::next_scalar(name, pos) == U':') return false;
        // A single scalar that trims away entirely has the White_Space property.
        if (utf8::trim(name.substr(start, pos - start)).empty()) return false;
    }
    return true;
}

// Where and how `bytes` stops being UTF-8 (positions only, never the bytes).
std::optional<std::string> utf8_fault(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t continuation = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
        // The lead byte sets how many continuation bytes follow and narrows the range of the first
        // one. 0xE0 and 0xF0 raise the low bound to rule out overlong forms, 0xED lowers the high
        // bound to exclude surrogates, and 0xF4 stops at U+10FFFF. Lead bytes 0xC0, 0xC1, 0xF5 and
        // above, and a stray continuation byte, fall to the else.
        if (c >= 0xC2 && c <= 0xDF) {
            continuation = 1;
        } else if (c == 0xE0) {
            continuation = 2, low = 0xA0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            continuation = 2;
        } else if (c == 0xED) {
            continuation = 2, high = 0x9F;
        } else if (c == 0xF0) {
            continuation = 3, low = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            continuation = 3;
        } else if (c == 0xF4) {
            continuation = 3, high = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        // Traced: "a\xC3" stops at index 1 with the incomplete message, because the continuation
        // would lie past the end. "\xE0\x80\x80" fails at j=1, since 0x80 is below 0xA0, and is
        // reported as an invalid sequence of 1 bytes from index 0.
        for (std::size_t j = 1; j <= continuation; ++j) {
            if (i + j >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const auto d = static_cast<unsigned char>(bytes[i + j]);
            if (d < (j == 1 ? low : 0x80) || d > (j == 1 ? high : 0xBF)) {
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", j, i);
            }
        }
        i += continuation + 1;
    }
    return std::nullopt;
}

// Views the blob's bytes as characters without copying, so the view is usable only while the
// vector lives.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A null store or clock in the Environment means the process-wide default.
credential_store::Store& store_of(const Environment& environment) {
    return environment.store != nullptr ? *environment.store : credential_store::default_store();
}

const common::time::Clock& clock_of(const Environment& environment) {
    return environment.clock != nullptr ? *environment.clock : common::time::system_clock();
}

}  // namespace

std::expected<void, std::string> validate_namespace_account(std::string_view name_space, std::string_view account) {
    if (!is_valid_name(name_space) || !is_valid_name(account)) return invalid_reference();
    return {};
}

std::expected<SecretName, std::string> parse_secure_reference(std::string_view reference) {
    // Only the text after the prefix is split, at its first colon. So the prefix followed by
    // "ns:a:b" gives account "a:b", which the colon rule then rejects.
    if (!reference.starts_with(kReferencePrefix)) return invalid_reference();
    std::string_view rest = reference.substr(kReferencePrefix.size());
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return invalid_reference();
    std::string_view name_space = rest.substr(0, colon);
    std::string_view account = rest.substr(colon + 1);
    HALVIX_TRY(validate_namespace_account(name_space, account));
    return SecretName{std::string(name_space), std::string(account)};
}

std::string format_secure_reference(std::string_view name_space, std::string_view account) {
    return fmt::format("{}{}:{}", kReferencePrefix, name_space, account);
}

// The label and both names form the associated data, so a ciphertext moved to another namespace or
// account no longer opens.
std::string associated_data(std::string_view name_space, std::string_view account) {
    return fmt::format("{}:{}:{}", kAssociatedDataLabel, name_space, account);
}

std::expected<std::string, std::string> seal(const MasterKey& key, std::string_view nonce,
                                             std::string_view associated, std::string_view plaintext) {
    std::string ciphertext;
    if (!platform::crypto::xchacha20poly1305_seal(key.bytes(), nonce, associated, plaintext, ciphertext)) {
        return std::unexpected(std::string(kEncryptFailed));
    }
    return ciphertext;
}

std::expected<SecretString, std::string> open(const MasterKey& key, std::string_view nonce,
                                              std::string_view associated, std::string_view ciphertext) {
    // Checking the length first keeps ciphertext.size() - kTagSize from wrapping below zero. The
    // plaintext buffer is sized exactly and held in a SecretString, so it is wiped on release.
    if (nonce.size() != kNonceSize || ciphertext.size() < kTagSize) {
        return std::unexpected(std::string(kDecryptFailed));
    }
    SecretString plaintext(std::string(ciphertext.size() - kTagSize, '\0'));
    if (!platform::crypto::xchacha20poly1305_open(key.bytes(), nonce, associated, ciphertext, plaintext.str())) {
        return std::unexpected(std::string(kDecryptFailed));
    }
    return plaintext;
}

std::expected<std::string, std::string> put_secret_with_master_key(sqlite::Connection& connection,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   std::string_view plaintext, const MasterKey& key,
                                                                   const Environment& environment) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    // A new random nonce is drawn on every write, including overwrites of the same name.
    const std::string nonce = platform::crypto::random_bytes(kNonceSize);
    auto ciphertext = seal(key, nonce, associated_data(name_space, account), plaintext);
    HALVIX_TRY(ciphertext);
    const std::string now = common::time::format_rfc3339(clock_of(environment).now());
    auto written = connection.execute(kUpsert, name_space, account, kAlgorithm, kKeyVersion, sqlite::BlobRef(nonce),
                                      sqlite::BlobRef(*ciphertext), now);
    HALVIX_TRY(written);
    return format_secure_reference(name_space, account);
}

std::expected<std::string, std::string> put_secret(sqlite::Connection& connection, std::string_view name_space,
                                                   std::string_view account, std::string_view plaintext,
                                                   const Environment& environment) {
    // Names are validated before the key is fetched, so a bad name never causes a master key to be
    // created.
    HALVIX_TRY(validate_namespace_account(name_space, account));
    // Made only when absent, and whatever the store then holds is used: a process
    // that loses the race for the first key adopts the winner's.
    auto key = credential_store::get_or_create_master_key(store_of(environment));
    HALVIX_TRY(key);
    return put_secret_with_master_key(connection, name_space, account, plaintext, *key, environment);
}

std::expected<std::string, std::string> put_secret(sqlite::DesktopDatabase& database, std::string_view name_space,
                                                   std::string_view account, std::string_view plaintext,
                                                   const Environment& environment) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    // Without the database's lock. Making the key only when absent is one step
    // against every other writer (threads and processes), so no lock is needed
    // for a single first key.
    auto key = credential_store::get_or_create_master_key(store_of(environment));
    HALVIX_TRY(key);
    return database.with_connection([&](sqlite::Connection& connection) {
        return put_secret_with_master_key(connection, name_space, account, plaintext, *key, environment);
    });
}

std::expected<std::optional<SecretString>, std::string> get_secret(sqlite::Connection& connection,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   const Environment& environment) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    // The row's existence is checked before the key is read, so an absent secret returns none
    // without touching the credential store. A present row with no key is an error instead.
    auto exists = connection.query_optional_int64(kExists, name_space, account);
    HALVIX_TRY(exists);
    if (!exists->value_or(0)) return std::optional<SecretString>();
    auto key = credential_store::get_master_key(store_of(environment));
    HALVIX_TRY(key);
    if (!*key) return std::unexpected(std::string(kMasterKeyMissing));
    return get_secret_with_master_key(connection, name_space, account, **key);
}

std::expected<std::optional<SecretString>, std::string> get_secret(sqlite::DesktopDatabase& database,
                                                                   std::string_view name_space,
                                                                   std::string_view account,
                                                                   const Environment& environment) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    auto exists = database.with_connection(
        [&](sqlite::Connection& connection) { return connection.query_optional_int64(kExists, name_space, account); });
    HALVIX_TRY(exists);
    if (!exists->value_or(0)) return std::optional<SecretString>();
    // Without the database's lock.
    auto key = credential_store::get_master_key(store_of(environment));
    HALVIX_TRY(key);
    if (!*key) return std::unexpected(std::string(kMasterKeyMissing));
    // The existence check and the read run in two separate with_connection calls. If the row is
    // removed in between, get_secret_with_master_key finds no row and returns none.
    return database.with_connection([&](sqlite::Connection& connection) {
        return get_secret_with_master_key(connection, name_space, account, **key);
    });
}

std::expected<std::optional<SecretString>, std::string> get_secret_with_master_key(
    sqlite::Connection& connection, std::string_view name_space, std::string_view account, const MasterKey& key) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    auto statement = connection.prepare_bound(kSelect, name_space, account);
    HALVIX_TRY(statement);
    auto row = statement->step();
    HALVIX_TRY(row);
    if (!*row) return std::optional<SecretString>();

    // Algorithm and version are checked before the blobs, so a row of another format reports
    // kUnsupportedFormat rather than a decryption failure. A wrong column type counts as unknown.
    const bool known_algorithm =
        statement->column_type(0) == sqlite::ColumnType::Text && statement->column_text(0) == kAlgorithm;
    const bool known_version =
        statement->column_type(1) == sqlite::ColumnType::Integer && statement->column_int64(1) == kKeyVersion;
    if (!known_algorithm || !known_version) return std::unexpected(std::string(kUnsupportedFormat));
    if (statement->column_type(2) != sqlite::ColumnType::Blob ||
        statement->column_type(3) != sqlite::ColumnType::Blob) {
        return std::unexpected(std::string(kDecryptFailed));
    }
    const std::vector<std::uint8_t> nonce = statement->column_blob(2);
    const std::vector<std::uint8_t> ciphertext = statement->column_blob(3);
    // The ciphertext's length is checked inside open.
    if (nonce.size() != kNonceSize) return std::unexpected(std::string(kDecryptFailed));

    auto plaintext = open(key, as_text(nonce), associated_data(name_space, account), as_text(ciphertext));
    HALVIX_TRY(plaintext);
    // A plaintext that is not UTF-8 is refused, and its bytes are wiped when the SecretString goes
    // out of scope.
    if (auto fault = utf8_fault(plaintext->view())) {
        return std::unexpected(fmt::format(fmt::runtime(kNotUtf8), *fault));
    }
    return std::optional<SecretString>(std::move(*plaintext));
}

std::expected<void, std::string> delete_secret(sqlite::Connection& connection, std::string_view name_space,
                                               std::string_view account) {
    HALVIX_TRY(validate_namespace_account(name_space, account));
    // The count of deleted rows is not looked at; only a failure of execute is returned.
    auto deleted = connection.execute(kDelete, name_space, account);
    HALVIX_TRY(deleted);
    return {};
}

}  // namespace halvix::infrastructure::secure_store
