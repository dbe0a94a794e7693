#include "application/desktop_runtime/credential_vault_smoke.hpp"

#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/migrations.hpp"
#include "platform/crypto/random.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace credential_store = infrastructure::credential_store;
namespace secure_store = infrastructure::secure_store;
namespace sqlite = infrastructure::sqlite;

constexpr std::string_view kNamespace = "smoke";
// Six characters of three bytes each; 80 of them make a 1440-byte filler.
constexpr std::string_view kFillerPhrase = "資格情報検証";
constexpr int kFillerRepeats = 80;

// The label under which the report names the store. The report's shape is an
// interface of its own, so it keeps this text on every platform.
constexpr std::string_view kBackendLabel = "macOS Keychain + encrypted SQLite";

}  // namespace

std::expected<common::json::Json, std::string> run_credential_vault_smoke_with(credential_store::Store& store) {
    auto connection = sqlite::Connection::open_in_memory();
    if (!connection) return std::unexpected(connection.error());
    // The secure store's table as the application's schema has it.
    if (auto created = sqlite::migrate_schema(*connection); !created) return std::unexpected(created.error());

    const std::string account = "credential-vault-smoke-" + platform::crypto::random_hex(16);
    std::string value = "validation-";
    for (int i = 0; i < kFillerRepeats; ++i) value += kFillerPhrase;
    value += "-" + platform::crypto::random_hex(16);

    // The user's real data key; a missing one is made here and kept.
    if (auto key = credential_store::get_or_create_master_key(store); !key) return std::unexpected(key.error());

    const secure_store::Environment environment{&store, nullptr};
    auto reference = secure_store::put_secret(*connection, kNamespace, account, value, environment);
    if (!reference) return std::unexpected(reference.error());

    auto read = secure_store::get_secret(*connection, kNamespace, account, environment);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(std::string(kVaultValueMissing));
    if ((*read)->view() != value) return std::unexpected(std::string(kVaultValueMismatch));

    if (auto parsed = secure_store::parse_secure_reference(*reference); !parsed) {
        return std::unexpected(parsed.error());
    }

    if (auto deleted = secure_store::delete_secret(*connection, kNamespace, account); !deleted) {
        return std::unexpected(deleted.error());
    }
    auto again = secure_store::get_secret(*connection, kNamespace, account, environment);
    if (!again) return std::unexpected(again.error());
    if (*again) return std::unexpected(std::string(kVaultValueNotDeleted));

    return common::json::Json{
        {"backend", kBackendLabel},
        {"delete", true},
        {"read", true},
        {"service", credential_store::kService},
        {"write", true},
    };
}

std::expected<common::json::Json, std::string> run_credential_vault_smoke() {
    return run_credential_vault_smoke_with(credential_store::default_store());
}

}  // namespace halvix::application::desktop_runtime
