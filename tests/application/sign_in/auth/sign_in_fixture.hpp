/*
 * Builds the whole environment an end-to-end sign-in test runs in and lets a test drive one login
 * from start address to stored session. The constructor creates a temporary system root and log
 * directory, one HTTPS test server that both the identity provider and the manager stub answer on,
 * and an AppHandle whose emit and sign-in hooks report into a shared Recorder. start() calls
 * start_login and splits the address into a Started. complete_sign_in then plays the browser
 * against the local listener with a code the provider issued, waits for the background tasks, and
 * checks the session through a fresh AuthState. The destructor stops the background tasks before
 * any member is destroyed.
 */
#pragma once
// Everything a sign-in meets, for end-to-end tests: a database with an
// in-memory credential store, an HTTPS test server playing the identity
// provider (realm "tenant-acme") and the manager, an application handle with
// recording fakes, and a browser that follows the start address's redirect URI.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/fixture.hpp"
#include "application/sign_in/auth/login.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/sign_in/connector_oauth.hpp"
#include "application/sign_in/manager_config.hpp"
#include "common/encoding.hpp"
#include "infrastructure/logging.hpp"
#include "platform/http/client.hpp"
#include "platform/paths.hpp"
#include "platform/url.hpp"
#include "support/identity_provider.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::test::signin {

using namespace std::chrono_literals;

// One call of app.emit: the event name and its JSON payload, kept as given.
struct Event {
    std::string name;
    common::json::Json payload;
};

// What the page and the later subsystems were told.
class Recorder {
public:
    // notify_all wakes a next_event that is blocked waiting for its first untaken event.
    void event(std::string_view name, const common::json::Json& payload) {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), payload});
        changed_.notify_all();
    }
    // The next event not yet taken, waiting up to `timeout` (which only bounds a hang).
    std::optional<Event> next_event(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked under the lock; nullopt means nothing new arrived before the
        // timeout, not that no event was ever recorded.
        if (!changed_.wait_for(lock, timeout, [&] { return taken_ < events_.size(); })) return std::nullopt;
        return events_[taken_++];
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    // Nothing waits on this count, so unlike synced it does not notify.
    void signed_in() {
        std::lock_guard lock(mutex_);
        ++signed_in_;
    }
    // Notifies because wait_synced blocks on this counter through the same condition variable.
    void synced() {
        std::lock_guard lock(mutex_);
        ++synced_;
        changed_.notify_all();
    }
    void warm(std::int64_t id) {
        std::lock_guard lock(mutex_);
        warmed_.push_back(id);
    }
    int signed_in_count() {
        std::lock_guard lock(mutex_);
        return signed_in_;
    }
    // The count is cumulative for the whole fixture, so waiting for 2 after one earlier sync needs
    // exactly one more. Returns false if the timeout passes first.
    bool wait_synced(int count, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return synced_ >= count; });
    }
    int synced_count() {
        std::lock_guard lock(mutex_);
        return synced_;
    }
    // Returns a copy so the caller can read it after the lock is released.
    std::vector<std::int64_t> warmed() {
        std::lock_guard lock(mutex_);
        return warmed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    // Index of the next event next_event hands out; it only moves forward, under mutex_.
    std::size_t taken_ = 0;
    int signed_in_ = 0;
    int synced_ = 0;
    std::vector<std::int64_t> warmed_;
};

// One prepared sign-in as the browser sees it.
struct Started {
    std::string start_url;
    std::vector<std::pair<std::string, std::string>> params;
    std::string redirect_uri;
    std::string state;
    std::string nonce;
    std::string challenge;
    // Taken from redirect_uri. It stays 0 when that address cannot be parsed or has no explicit
    // port, and browse would then aim at port 0.
    std::uint16_t port = 0;

    // Returns the first value for the key, so a repeated parameter yields its first occurrence.
    [[nodiscard]] std::optional<std::string> param(std::string_view key) const {
        for (const auto& [k, v] : params) {
            if (k == key) return v;
        }
        return std::nullopt;
    }
};

// Form-urlencodes one value for query strings built by hand, such as the callback query.
inline std::string form(std::string_view text) { return common::encoding::form_urlencode(text); }

class SignInFixture {
public:
    // Members are built in declaration order, not in this list's order: root_ and logs_ exist
    // before root_scope_, and server_ exists before idp_, manager_ and trust_ use it.
    SignInFixture() : root_scope_(root_.path()), idp_(server_, "acme"), manager_(server_),
                      trust_(server_.trust()) {
        std::filesystem::create_directories(root_ / "etc");
        // The file goes under the temporary root that root_scope_ installed, so code reading the
        // machine name there gets this fixed value.
        std::ofstream(root_ / "etc/machine-info") << "PRETTY_HOSTNAME=\"Test Mac & Co\"\n";
        manager_.confirm_issuer(idp_.issuer(), "acme");
        // Stores the manager stub's URL as the lastManagerUrl setting; the sign-out tests expect
        // it to survive a profile reset.
        db.set("lastManagerUrl", manager_.url());

        auto log_state = infrastructure::logging::LogState::create(logs_.path());
        // Throwing fails the test at construction rather than letting it run without the log that
        // app_log reads.
        if (!log_state) throw std::runtime_error(log_state.error());
        auto config = application::handle::app_config::compiled_in();
        // Points the compiled-in configuration at the test server, so requests to the identity
        // provider reach the stub.
        config.identity_provider_base = server_.base_url();
        app.config = std::make_shared<const application::handle::app_config::AppConfig>(std::move(config));
        app.database = db.shared_db();
        app.auth = std::make_shared<application::sign_in::auth::AuthState>();
        app.flow_gate = std::make_shared<application::sign_in::auth_flow_gate::AuthFlowGate>();
        app.connector_oauth = std::make_shared<application::sign_in::connector_oauth::ConnectorOAuthState>();
        app.log = std::make_shared<infrastructure::logging::LogState>(std::move(*log_state));
        app.tasks = std::make_shared<application::handle::BackgroundTasks>();
        // Requests to the identity provider only time out where a test says so: on a loaded
        // machine the handshakes of one exchange can take seconds.
        app.sign_in_limits.request_timeout = 60s;
        // These lambdas capture their own shared_ptr to the Recorder, not this.
        app.emit = [rec = recorder](std::string_view name, const common::json::Json& payload) {
            rec->event(name, payload);
        };
        app.sign_in_hooks.on_signed_in =
            [rec = recorder](infrastructure::sqlite::DesktopDatabase&) -> std::expected<void, std::string> {
            rec->signed_in();
            return {};
        };
        // sync_now and start_warm only record their calls; no sync or warm-up actually runs.
        app.sign_in_hooks.sync_now = [rec = recorder](const application::handle::AppHandle&) { rec->synced(); };
        app.sign_in_hooks.start_warm = [rec = recorder](const application::handle::AppHandle&, std::int64_t id) {
            rec->warm(id);
        };
    }

    // Background tasks may still use the handle, the server or the Recorder, all destroyed after
    // this body, so they are stopped and joined first.
    ~SignInFixture() { app.tasks->stop_and_join(); }

    // Not copyable: it owns temporary directories, the server and a system-root scope.
    SignInFixture(const SignInFixture&) = delete;
    SignInFixture& operator=(const SignInFixture&) = delete;

    // start_login, with the start address taken apart.
    Started start() {
        auto url = application::sign_in::auth::start_login(app);
        EXPECT_TRUE(url.has_value()) << url.error();
        // On failure the error is already recorded as a non-fatal failure, and the empty Started
        // lets the test go on.
        if (!url) return {};
        return take_apart(*url);
    }

    // Static so a test can take apart any start address. Missing parameters become empty strings.
    static Started take_apart(const std::string& start_url) {
        Started s;
        s.start_url = start_url;
        auto parsed = platform::url::parse(start_url);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) return s;
        s.params = parsed->search_params();
        s.redirect_uri = s.param("redirect_uri").value_or("");
        s.state = s.param("state").value_or("");
        s.nonce = s.param("nonce").value_or("");
        s.challenge = s.param("code_challenge").value_or("");
        if (auto redirect = platform::url::parse(s.redirect_uri); redirect && redirect->port_number()) {
            s.port = *redirect->port_number();
        }
        return s;
    }

    // The query the identity provider would send the browser back with.
    std::string good_callback_query(const Started& s) {
        // The code is issued for the start's nonce so the ID token carries it; the state is echoed
        // back, and iss names the provider's issuer.
        return "code=" + form(idp_.issue_code(s.nonce)) + "&state=" + form(s.state) + "&iss=" + form(idp_.issuer());
    }

    // The browser comes back with the provider's answer: its page, the success
    // event, and the session stored once the background work is done. Call it
    // under ASSERT_NO_FATAL_FAILURE.
    void complete_sign_in(const Started& s) {
        auto page = browse(s, "/callback?" + good_callback_query(s));
        ASSERT_TRUE(page.has_value()) << page.error().message;
        EXPECT_EQ(page->status, 200);
        // next_event waits up to 60 s. The first untaken event must be the success event.
        auto event = recorder->next_event();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->name, "auth-callback-success");
        // The session is stored by background work, so checking the store before the tasks are
        // idle could find nothing.
        ASSERT_TRUE(app.tasks->wait_idle(60s));
        EXPECT_TRUE(stored_session().has_value());
    }

    // The browser asking the listener for `path_and_query`.
    static std::expected<platform::http::Response, platform::http::Error> browse(const Started& s,
                                                                               std::string_view path_and_query) {
        platform::http::Request request;
        // Plain HTTP on the loopback address, at the port taken from the redirect URI.
        request.url = "http://127.0.0.1:" + std::to_string(s.port) + std::string(path_and_query);
        request.timeout = 60s;  // only bounds a hang
        return platform::http::send(request);
    }

    // The session as a fresh process would read it from the store.
    std::optional<application::sign_in::auth::StoredTokens> stored_session() {
        // A new AuthState has no cached tokens, so load_tokens must read them from the database,
        // as a restarted process would.
        application::sign_in::auth::AuthState fresh;
        auto r = fresh.load_tokens(db.db());
        EXPECT_TRUE(r.has_value()) << r.error();
        // A failed read records a failure and gives nullopt; an empty optional inside a successful
        // read means no session is stored.
        return r.has_value() ? *r : std::nullopt;
    }

    std::string app_log() {
        std::ifstream in(logs_ / "app.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TestServer& server() { return server_; }
    IdentityProvider& idp() { return idp_; }
    ManagerStub& manager() { return manager_; }
    // Paths under the realm path; tests count the requests made to them.
    std::string token_path() const { return idp_.realm_path() + "/protocol/openid-connect/token"; }
    std::string discovery_path() const { return idp_.realm_path() + "/.well-known/openid-configuration"; }
    std::string jwks_path() const { return idp_.realm_path() + "/protocol/openid-connect/certs"; }

    DatabaseFixture db;
    // Shared with the hooks set in the constructor.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    application::handle::AppHandle app;

private:
    test_support::ScopedTempDir root_;
    test_support::ScopedTempDir logs_;
    platform::paths::ScopedSystemRoot root_scope_;
    TestServer server_;
    IdentityProvider idp_;
    ManagerStub manager_;
    // Held for the fixture's lifetime. As the last member it is built after server_ and released
    // before it.
    std::unique_ptr<platform::http::ScopedClientOptions> trust_;
};

}  // namespace halvix::test::signin
