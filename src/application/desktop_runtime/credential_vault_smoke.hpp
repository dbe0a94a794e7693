#pragma once
// Self-test of the keychain-backed secure store: a random value is encrypted under
// the user's real data key (made and kept when there is none) into a database in
// memory, read back, and deleted again.
#include <expected>
#include <string>

#include "common/json.hpp"
#include "infrastructure/credential_store.hpp"

namespace halvix::application::desktop_runtime {

inline constexpr std::string_view kVaultValueMissing = "暗号化SQLiteに検証値がありません";
inline constexpr std::string_view kVaultValueMismatch = "暗号化SQLiteの検証値が一致しません";
inline constexpr std::string_view kVaultValueNotDeleted = "暗号化SQLiteの検証値を削除できません";

// The report {"backend","delete","read","service","write"}, or the error text.
std::expected<common::json::Json, std::string> run_credential_vault_smoke();
// The same on a given credential store.
std::expected<common::json::Json, std::string> run_credential_vault_smoke_with(
    infrastructure::credential_store::Store& store);

}  // namespace halvix::application::desktop_runtime
