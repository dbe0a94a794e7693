/*
 * Builds a version-1 database holding a marker setting inside a fresh temporary folder, then opens
 * it through DesktopDatabase::open_path so that the normal open backs it up and migrates it. It
 * then checks the migrated file and the first .sqlite3 file found under backups/ for schema
 * version, integrity and the marker. The report is built only when every check passes, and the
 * folder is removed afterwards whatever the outcome.
 */
#include "application/desktop_runtime/database_migration_smoke.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/try.hpp"
#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/migrations.hpp"
#include "infrastructure/sqlite/support.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace fs = std::filesystem;
namespace sqlite = infrastructure::sqlite;

// What check_file reads from one file; preserved stays false unless the marker setting was asked
// for.
struct FileCheck {
    std::int64_t version = 0;
    std::string integrity;
    bool preserved = false;
};

std::expected<void, std::string> make_version_one_file(const fs::path& file) {
    auto connection = sqlite::Connection::open(file);
    HALVIX_TRY(connection);
    // The first migration script creates app_setting, which the marker insert needs. user_version
    // is set to 1 last, so the file is marked version 1 only once its rows are in place.
    if (auto created = connection->execute_batch(sqlite::migration_script(1)); !created) return created;
    auto inserted =
        connection->execute("INSERT INTO app_setting(key,value) VALUES('migrationSmoke','preserved')");
    HALVIX_TRY(inserted);
    return connection->set_user_version(1);
}

std::expected<bool, std::string> preserved_after_open(const fs::path& file) {
    auto database = sqlite::DesktopDatabase::open_path(file);
    HALVIX_TRY(database);
    auto value = database->get_setting("migrationSmoke");
    HALVIX_TRY(value);
    // True only when the marker exists with exactly the value inserted before the open.
    return *value == std::optional<std::string>("preserved");
}

// read_setting is false for the migrated file, because its marker was already confirmed through
// DesktopDatabase.
std::expected<FileCheck, std::string> check_file(const fs::path& file, bool read_setting) {
    auto connection = sqlite::Connection::open(file);
    HALVIX_TRY(connection);
    FileCheck check;
    auto version = connection->user_version();
    HALVIX_TRY(version);
    check.version = *version;
    auto integrity = connection->integrity_check();
    HALVIX_TRY(integrity);
    check.integrity = std::move(*integrity);
    if (read_setting) {
        auto value = connection->query_optional_text("SELECT value FROM app_setting WHERE key='migrationSmoke'");
        HALVIX_TRY(value);
        check.preserved = *value == std::optional<std::string>("preserved");
    }
    return check;
}

std::expected<fs::path, std::string> first_backup(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::unexpected(error.message());
    // increment reports failures through error instead of throwing, so each step is checked before
    // its entry is used.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(error.message());
        if (it->path().extension() == ".sqlite3") return it->path();
    }
    // Reaching the end with no .sqlite3 entry means the open made no backup.
    if (error) return std::unexpected(error.message());
    return std::unexpected(std::string("DB移行バックアップが作成されませんでした"));
}

std::expected<common::json::Json, std::string> run_in(const fs::path& folder) {
    const fs::path file = folder / "desktop-v2.sqlite3";
    HALVIX_TRY(make_version_one_file(file));

    auto preserved = preserved_after_open(file);
    HALVIX_TRY(preserved);

    auto current = check_file(file, false);
    HALVIX_TRY(current);

    auto backup_file = first_backup(folder / "backups");
    HALVIX_TRY(backup_file);
    auto backup = check_file(*backup_file, true);
    HALVIX_TRY(backup);

    // The backup must still be version 1 and hold the marker, the live file must be at
    // kCurrentSchemaVersion, and both integrity checks must read exactly "ok".
    const bool passed = current->integrity == "ok" && backup->version == 1 &&
                        current->version == sqlite::kCurrentSchemaVersion && backup->preserved && *preserved &&
                        backup->integrity == "ok";
    if (!passed) return std::unexpected(std::string("DB移行スモークの検証結果が一致しません"));

    common::json::Json report = common::json::Json::object();
    report["backupCreated"] = true;
    report["backupIntegrity"] = backup->integrity;
    report["backupVersion"] = 1;
    report["currentIntegrity"] = current->integrity;
    report["currentVersion"] = sqlite::kCurrentSchemaVersion;
    report["preserved"] = true;
    return report;
}

}  // namespace

std::expected<common::json::Json, std::string> run_database_migration_smoke() {
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
    // A random 128-bit hex suffix keeps separate runs from sharing a folder.
    const fs::path folder = temp / ("halvix-next-migration-smoke-" + sqlite::detail::random_hex_128());
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error.message());

    std::expected<common::json::Json, std::string> result;
    // An exception from the run becomes error text, so the folder below is still removed.
    try {
        result = run_in(folder);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }

    fs::remove_all(folder, error);
    // A cleanup failure replaces only a successful result; an earlier error is kept as it is.
    if (result && error) return std::unexpected(error.message());
    return result;
}

}  // namespace halvix::application::desktop_runtime
