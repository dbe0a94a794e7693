#pragma once
// A fresh desktop database: "desktop-v2.sqlite3" in a temporary folder of its own,
// opened as the application opens it (migrated and seeded), removed with the
// folder at the end.
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "infrastructure/sqlite/database.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test_support {

class FreshDatabase {
public:
    using DesktopDatabase = infrastructure::sqlite::DesktopDatabase;
    using Connection = infrastructure::sqlite::Connection;

    // `prefix` starts the temporary folder's name. Throws when the file cannot be
    // opened (a test fixture's constructor then fails the test).
    explicit FreshDatabase(const std::string& prefix = "halvix-test-")
        : dir_(prefix), file_(dir_ / "desktop-v2.sqlite3") {
        open();
    }

    DesktopDatabase& db() { return *db_; }
    const std::shared_ptr<DesktopDatabase>& shared_db() const { return db_; }
    // The temporary folder (the database file is in it, other files may join it).
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& file() const { return file_; }

    // Closes the handle (when no one else shares it) and opens the file again.
    void reopen() {
        db_.reset();
        open();
    }

    // Runs the store operation `op(connection, args...)` with the handle's
    // connection under its lock, the way the use cases call the stores.
    template <typename Op, typename... Args>
    decltype(auto) held(Op&& op, Args&&... args) {
        return db_->with_connection([&](Connection& c) -> decltype(auto) {
            return std::invoke(std::forward<Op>(op), c, std::forward<Args>(args)...);
        });
    }

private:
    void open() {
        auto opened = DesktopDatabase::open_path(file_);
        if (!opened) throw std::runtime_error("the test database did not open: " + opened.error());
        db_ = std::make_shared<DesktopDatabase>(std::move(*opened));
    }

    ScopedTempDir dir_;
    std::filesystem::path file_;
    std::shared_ptr<DesktopDatabase> db_;
};

}  // namespace halvix::test_support
