/*
 * Builds an application handle on a fresh database file, an in-memory keychain installed as the
 * default store, and a fake manager, and records every event the handle emits. The constructor
 * stores the manager URL setting and, when signed in, a session. The destructor joins background
 * tasks before releasing the manager's held requests.
 */
#include "support/manager_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "application/sign_in/auth/state.hpp"
#include "application/handle/background_tasks.hpp"
#include "common/time.hpp"

namespace halvix::test {

ManagerSession::ManagerSession(bool signed_in)
    : keychain_scope_(keychain), trust_(manager.trust()) {
    app.database = fresh_.shared_db();
    app.auth = std::make_shared<application::sign_in::auth::AuthState>();
    app.tasks = std::make_shared<application::handle::BackgroundTasks>();
    // Background tasks may emit from their own threads, so appends take mutex_ just as events()
    // does when it reads.
    app.emit = [this](std::string_view name, const common::json::Json& payload) {
        const std::lock_guard lock(mutex_);
        events_->push_back({std::string(name), payload});
    };
    set_setting("managerUrl", manager.url());
    if (signed_in) store_session(std::string(kAccessToken));
}

ManagerSession::~ManagerSession() {
    // Tasks are stopped and joined first, so none still runs against the handle or the manager
    // during the rest of teardown.
    app.tasks->stop_and_join();
    manager.release_held();
}

void ManagerSession::store_session(std::string access_token, std::chrono::seconds lifetime) {
    application::sign_in::auth::StoredTokens tokens;
    tokens.access_token = std::move(access_token);
    tokens.refresh_token = "refresh-token-1";
    // Expiry is now in Unix seconds plus the lifetime: with the default hour, now + 3600.
    tokens.expires_at = common::time::unix_seconds(common::time::now_utc()) + lifetime.count();
    tokens.token_endpoint = manager.url("/token");
    tokens.client_id = "halvix-desktop";
    // A failed save throws, so no test goes on without the session it expects.
    auto saved = application::sign_in::auth::save_tokens(*app.database, *app.auth, tokens, true);
    if (!saved) throw std::runtime_error(saved.error());
}

std::vector<PageEvent> ManagerSession::events() const {
    const std::lock_guard lock(mutex_);
    return *events_;
}

std::size_t ManagerSession::event_count(std::string_view name) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : *events_) n += e.name == name ? 1 : 0;
    return n;
}

std::optional<std::string> ManagerSession::setting(std::string_view key) const {
    auto value = app.database->get_setting(key);
    EXPECT_TRUE(value.has_value()) << value.error();
    // A store error fails the test through EXPECT_TRUE and then returns none, the same as an
    // absent setting.
    return value ? *value : std::nullopt;
}

void ManagerSession::set_setting(std::string_view key, std::string_view value) {
    auto r = app.database->set_setting(key, value);
    if (!r) throw std::runtime_error(r.error());
}

}  // namespace halvix::test
