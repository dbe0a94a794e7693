#pragma once
// ManagerSession: a signed-in application talking to a FakeManager, for the
// tests of everything built on the manager client.
//
//   halvix::test::ManagerSession s;              // database file, in-memory keychain,
//                                                // session stored, "managerUrl" = s.manager.url()
//   s.manager.answer("GET", "/api/desktop/v1/session", Reply::json(200, body));
//   auto r = application::manager_sync::cloud::fetch_desktop_session(s.app);
//   s.events();                                  // what the page was told, in order
//   s.manager.requests()[0].header("Authorization")   // "Bearer " + s.access_token
//
// The stored session has an opaque access token valid for an hour, so no
// identity provider is asked. Manager requests keep the application's 30 s
// time-out, so that a busy machine does not trip the tests; tests of a silent
// manager set s.app.manager_request_timeout shorter.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "common/json.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "support/fake_manager.hpp"
#include "support/fresh_database.hpp"

namespace halvix::test {

struct PageEvent {
    std::string name;
    common::json::Json payload;
};

class ManagerSession {
    // First, so that the database file outlives the handle.
    test_support::FreshDatabase fresh_;

public:
    static constexpr std::string_view kAccessToken = "opaque-access-token-1";

    // `signed_in` false: no session is stored (the bearer getter fails with AUTH_REQUIRED).
    explicit ManagerSession(bool signed_in = true);
    ~ManagerSession();
    ManagerSession(const ManagerSession&) = delete;
    ManagerSession& operator=(const ManagerSession&) = delete;

    // Stores a session with this access token, valid for `lifetime` from now.
    void store_session(std::string access_token, std::chrono::seconds lifetime = std::chrono::hours(1));

    // The page's events so far, in order.
    [[nodiscard]] std::vector<PageEvent> events() const;
    [[nodiscard]] std::size_t event_count(std::string_view name) const;

    // A setting as stored (none when absent); a store error fails the test.
    [[nodiscard]] std::optional<std::string> setting(std::string_view key) const;
    void set_setting(std::string_view key, std::string_view value);

    [[nodiscard]] const std::filesystem::path& database_path() const { return fresh_.file(); }
    [[nodiscard]] infrastructure::sqlite::DesktopDatabase& db() const { return *app.database; }

    FakeManager manager;
    infrastructure::credential_store::MemoryStore keychain;
    application::handle::AppHandle app;

private:
    infrastructure::credential_store::ScopedDefaultStore keychain_scope_;
    std::unique_ptr<platform::http::ScopedClientOptions> trust_;
    mutable std::mutex mutex_;
    std::shared_ptr<std::vector<PageEvent>> events_ = std::make_shared<std::vector<PageEvent>>();
};

}  // namespace halvix::test
