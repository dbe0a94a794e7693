#include "application/desktop_runtime/database_migration_smoke.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include "infrastructure/sqlite/connection.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/migrations.hpp"
#include "infrastructure/sqlite/support.hpp"

namespace halvix::application::desktop_runtime {
namespace {

namespace fs = std::filesystem;
namespace sqlite = infrastructure::sqlite;

struct FileCheck {
    std::int64_t version = 0;
    std::string integrity;
    bool preserved = false;
};

std::expected<void, std::string> make_version_one_file(const fs::path& file) {
    auto connection = sqlite::Connection::open(file);
    if (!connection) return std::unexpected(connection.error());
    if (auto created = connection->execute_batch(sqlite::migration_script(1)); !created) return created;
    auto inserted =
        connection->execute("INSERT INTO app_setting(key,value) VALUES('migrationSmoke','preserved')");
    if (!inserted) return std::unexpected(inserted.error());
    return connection->set_user_version(1);
}

std::expected<bool, std::string> preserved_after_open(const fs::path& file) {
    auto database = sqlite::DesktopDatabase::open_path(file);
    if (!database) return std::unexpected(database.error());
    auto value = database->get_setting("migrationSmoke");
    if (!value) return std::unexpected(value.error());
    return *value == std::optional<std::string>("preserved");
}

std::expected<FileCheck, std::string> check_file(const fs::path& file, bool read_setting) {
    auto connection = sqlite::Connection::open(file);
    if (!connection) return std::unexpected(connection.error());
    FileCheck check;
    auto version = connection->user_version();
    if (!version) return std::unexpected(version.error());
    check.version = *version;
    auto integrity = connection->integrity_check();
    if (!integrity) return std::unexpected(integrity.error());
    check.integrity = std::move(*integrity);
    if (read_setting) {
        auto value = connection->query_optional_text("SELECT value FROM app_setting WHERE key='migrationSmoke'");
        if (!value) return std::unexpected(value.error());
        check.preserved = *value == std::optional<std::string>("preserved");
    }
    return check;
}

std::expected<fs::path, std::string> first_backup(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::unexpected(error.message());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(error.message());
        if (it->path().extension() == ".sqlite3") return it->path();
    }
    if (error) return std::unexpected(error.message());
    return std::unexpected(std::string("DB移行バックアップが作成されませんでした"));
}

std::expected<common::json::Json, std::string> run_in(const fs::path& folder) {
    const fs::path file = folder / "desktop-v2.sqlite3";
    if (auto made = make_version_one_file(file); !made) return std::unexpected(made.error());

    auto preserved = preserved_after_open(file);
    if (!preserved) return std::unexpected(preserved.error());

    auto current = check_file(file, false);
    if (!current) return std::unexpected(current.error());

    auto backup_file = first_backup(folder / "backups");
    if (!backup_file) return std::unexpected(backup_file.error());
    auto backup = check_file(*backup_file, true);
    if (!backup) return std::unexpected(backup.error());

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
    const fs::path folder = temp / ("halvix-next-migration-smoke-" + sqlite::detail::random_hex_128());
    fs::create_directories(folder, error);
    if (error) return std::unexpected(error.message());

    std::expected<common::json::Json, std::string> result;
    try {
        result = run_in(folder);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }

    fs::remove_all(folder, error);
    if (result && error) return std::unexpected(error.message());
    return result;
}

}  // namespace halvix::application::desktop_runtime
