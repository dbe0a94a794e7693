#pragma once
// The page's commands end to end, with everything real but the browser and the
// window shell: the sign-in fixture (an HTTPS test server playing the identity
// provider and the manager, a real database file), the credential store on the
// private Secret Service of the test run, a machine of its own (temporary HOME,
// data folder and system root, tests/support/tray_home.hpp), the blocking pool
// and background tasks, the recording fake of the window shell (opener,
// administrator prompt) and the subsystems' real hooks.
//
//   DesktopFixture f;                       // in a TEST_F body after SetUp
//   f.call("auth_login");                   // "\"https://127.0.0.1:P/auth/desktop/start?...\""
//   f.recorder->next_event();               // what the page was told, in order
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <optional>
#include <string>

#include "application/sign_in/auth/session_fixture.hpp"
#include "application/sign_in/auth/sign_out.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/manager_sync/device_sync/status.hpp"
#include "application/handle/launch_mode.hpp"
#include "application/tool_config/tools.hpp"
#include "commands/dispatcher.hpp"
#include "commands/subsystems.hpp"
#include "common/json.hpp"
#include "infrastructure/credential_store.hpp"
#include "infrastructure/secure_store.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/secret_service.hpp"
#include "support/fake_shell.hpp"
#include "support/tray_home.hpp"

namespace halvix::test::desktop {

using common::json::Json;

// Whether the test run provides a Secret Service (tests/support/with-secret-service.sh
// sets HALVIX_EXPECT_SECRET_SERVICE=1, and then its absence is a failure).
inline const std::expected<void, std::string>& secret_service_probe() {
    static const auto result = platform::secret_service::probe();
    return result;
}
inline bool secret_service_expected() {
    const char* v = std::getenv("HALVIX_EXPECT_SECRET_SERVICE");
    return v != nullptr && std::string(v) == "1";
}

class DesktopFixture : public ::testing::Test, public signin::SessionFixture {
public:
    void SetUp() override {
        if (const auto& probe = secret_service_probe(); !probe) {
            if (secret_service_expected()) FAIL() << "a Secret Service was expected: " << probe.error();
            GTEST_SKIP() << "no Secret Service: " << probe.error();
        }
        // A service name of its own, so that no test meets another's items.
        std::random_device random;
        keyring.emplace("cloud.halvix.desktop.v2.test-commands-" + std::to_string(random()) + "-" +
                        std::to_string(random()));
        keyring_scope.emplace(*keyring);

        app.blocking = std::make_shared<application::handle::BlockingPool>(4);
        app.launch_mode = std::make_shared<application::handle::LaunchMode>(application::handle::LaunchMode::tray());
        shell.install(app);
        // The page's events go to the sign-in fixture's recorder, which can wait for them.
        app.emit = [rec = recorder](std::string_view name, const Json& payload) { rec->event(name, payload); };
        app.desktop.app_data_dir_override = home.home() / "app-data";
        // The device sync after a sign-in stays the sign-in fixture's recorder:
        // these tests look at the commands, device sync has tests of its own.
        auto recorded_sync = app.sign_in_hooks.sync_now;
        commands::connect_subsystems(app);
        if (recorded_sync) app.sign_in_hooks.sync_now = std::move(recorded_sync);
    }

    void TearDown() override {
        app.tasks->stop_and_join();
        if (app.blocking) app.blocking->shutdown();
    }

    // The answer as compact JSON, or "error: " and the text.
    std::string call(std::string_view name, const Json& args = Json::object()) {
        auto result = commands::Dispatcher(app).invoke_and_wait(name, args);
        if (!result) return "unhandled";
        if (!*result) return "error: " + result->error();
        return common::json::dump_compact(**result);
    }

    // The next event, as "name payload" ("" when none came in time).
    std::string next_event(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto event = recorder->next_event(timeout);
        if (!event) return "";
        return event->name + " " + common::json::dump_compact(event->payload);
    }

    // Whether the session is in the secure store (as a fresh process would find it).
    bool session_stored() {
        auto secret = db.db().with_connection([](infrastructure::sqlite::Connection& c) {
            return infrastructure::secure_store::get_secret(c, application::sign_in::auth::kTokensNamespace,
                                                            application::sign_in::auth::kTokensAccount);
        });
        EXPECT_TRUE(secret.has_value()) << secret.error();
        return secret.has_value() && secret->has_value();
    }

    // The device-sync record and registration as a sync leaves them.
    void store_sync_record(const application::manager_sync::device_sync::SyncRecord& record) {
        auto saved = db.db().with_connection([&](infrastructure::sqlite::Connection& c) {
            return application::manager_sync::device_sync::save_record(c, record);
        });
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }
    void store_registration() {
        auto saved = db.db().with_connection([](infrastructure::sqlite::Connection& c) {
            return c.execute_batch(
                "INSERT OR REPLACE INTO desktop_device(id, installation_id, manager_url, device_id, organization_id,"
                " organization_name, owner_email, registered_at, updated_at) VALUES (1, 'install-1',"
                " 'https://manager.example', 'dev-1', 'org-1', 'Acme', 'user@acme.example',"
                " '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        });
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }
    bool sync_record_stored() {
        auto record = db.db().with_connection(
            [](infrastructure::sqlite::Connection& c) { return application::manager_sync::device_sync::load_record(c); });
        EXPECT_TRUE(record.has_value()) << record.error();
        return record.has_value() && record->has_value();
    }
    std::optional<std::string> registered_device() {
        return db.db().with_connection([](infrastructure::sqlite::Connection& c) -> std::optional<std::string> {
            auto r = c.query_optional_text("SELECT device_id FROM desktop_device WHERE id = 1");
            return r.has_value() ? *r : std::nullopt;
        });
    }

    // Makes SQLite refuse a statement from now on (fault injection for the store).
    void refuse(const std::string& trigger) {
        auto made = db.db().with_connection(
            [&](infrastructure::sqlite::Connection& c) { return c.execute_batch(trigger); });
        ASSERT_TRUE(made.has_value()) << made.error();
    }

    test_support::TrayHome home;
    test_support::FakeShell shell;
    std::optional<infrastructure::credential_store::SecretServiceStore> keyring;
    std::optional<infrastructure::credential_store::ScopedDefaultStore> keyring_scope;
};

}  // namespace halvix::test::desktop
