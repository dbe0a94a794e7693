#include "application/desktop_runtime/credential_vault_smoke.hpp"

#include "common/try.hpp"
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
    HALVIX_TRY(connection);
    // The secure store's table as the application's schema has it.
    HALVIX_TRY(sqlite::migrate_schema(*connection));

    const std::string account = "credential-vault-smoke-" + platform::crypto::random_hex(16);
    std::string value = "validation-";
    for (int i = 0; i < kFillerRepeats; ++i) value += kFillerPhrase;
    value += '-';
    value += platform::crypto::random_hex(16);

    // The user's real data key; a missing one is made here and kept.
    HALVIX_TRY(credential_store::get_or_create_master_key(store));

    const secure_store::Environment environment{&store, nullptr};
    auto reference = secure_store::put_secret(*connection, kNamespace, account, value, environment);
    HALVIX_TRY(reference);

    auto read = secure_store::get_secret(*connection, kNamespace, account, environment);
    HALVIX_TRY(read);
    if (!*read) return std::unexpected(std::string(kVaultValueMissing));
    if ((*read)->view() != value) return std::unexpected(std::string(kVaultValueMismatch));

    HALVIX_TRY(secure_store::parse_secure_reference(*reference));

    HALVIX_TRY(secure_store::delete_secret(*connection, kNamespace, account));
    auto again = secure_store::get_secret(*connection, kNamespace, account, environment);
    HALVIX_TRY(again);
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
