/*
 * Prepares and runs one browser sign-in. `start_login` works under the flow gate's guard. It
 * resolves the manager and organisation code from managed and stored settings, binds a loopback
 * listener, draws the PKCE verifier, state and nonce, and builds the manager's start URL. It then
 * puts a fresh cancel flag into `app.auth` and spawns a task that owns the listener and the
 * pending sign-in. That task (`run_sign_in`) waits for the callback, hands it to
 * `exchange_callback`, runs the signed-in hook, emits the success or error event and finally calls
 * `finish` with its own flag, so one flag links the slot, the wait loop and the exchange.
 */
#include "application/sign_in/auth/login.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth_flow_gate.hpp"
#include "application/handle/background_tasks.hpp"
#include "application/sign_in/manager_config.hpp"
#include "application/sign_in/oauth_callback_page.hpp"
#include "application/sign_in/profile.hpp"
#include "common/encoding.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/connection_server.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"

namespace halvix::application::sign_in::auth {

namespace connection_server = platform::connection_server;
namespace loopback = platform::loopback;

namespace {

// Only these six ASCII bytes separate words; any other byte, including non-ASCII whitespace, stays
// inside a word.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of separators count as one and empty words are dropped: " GET  /callback?x HTTP/1.1" gives
// "GET", "/callback?x" and "HTTP/1.1", while an all-space line gives none.
std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

}  // namespace

// A 32-byte SHA-256 digest encodes to 43 URL-safe Base64 characters without padding, whatever the
// verifier's length.
std::string pkce_challenge(std::string_view code_verifier) {
    const auto digest = platform::crypto::sha256(code_verifier);
    return common::encoding::base64url_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<LoopbackCallback, std::string> bind_loopback_callback() {
    // Port 0 lets the system pick a free port, and `local_port` reads it back; the redirect URI
    // must carry exactly that port.
    auto listener = loopback::TcpListener::bind_loopback(0);
    if (!listener) return std::unexpected(fmt::format("認証コールバックの待ち受けを開始できません: {}", listener.error()));
    auto port = listener->local_port();
    if (!port) return std::unexpected(fmt::format("認証コールバックのポートを取得できません: {}", port.error()));
    return LoopbackCallback{std::move(*listener), fmt::format("http://127.0.0.1:{}/callback", *port)};
}

std::string desktop_start_url(const sign_in::manager_config::ManagerTarget& manager, std::string_view code_challenge,
                              std::string_view state, std::string_view nonce, std::string_view redirect_uri,
                              std::string_view device_name, const std::optional<std::string>& organization_code) {
    auto url = manager.endpoint_url("/auth/desktop/start");
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"code_challenge", code_challenge}, {"code_challenge_method", "S256"}, {"state", state},
        {"nonce", nonce},                   {"redirect_uri", redirect_uri},    {"device_name", device_name},
    };
    // The tenant pair is added only when an organisation code was resolved, always after the six
    // fixed pairs.
    if (organization_code) pairs.emplace_back("tenant", *organization_code);
    std::string query;
    for (const auto& [key, value] : pairs) {
        // The separator goes only between pairs, so the query never starts or ends with "&".
        if (!query.empty()) query += '&';
        query += common::encoding::form_urlencode(key);
        query += '=';
        query += common::encoding::form_urlencode(value);
    }
    url.set_query(std::move(query));
    return url.href();
}

std::expected<platform::url::Url, std::string> wait_for_callback(loopback::TcpListener& listener,
                                                                 const CancelFlag& cancel, std::string_view expected_state,
                                                                 const CallbackWait& limits, std::stop_token stop) {
    // Declared before the server and the stop callback, so it is destroyed after them and closes
    // the listener on every return path.
    struct CloseWhenDone {
        loopback::TcpListener& listener;
        ~CloseWhenDone() { listener.close(); }
    } close_when_done{listener};

    // Anything on this machine can connect: only the identity provider's answer to
    // this sign-in (the right path and state) ends the wait. Everything else is
    // answered or dropped, and the wait goes on. Connections are served side by
    // side, each with its own read time-out, so a silent one holds up no other.
    std::optional<platform::url::Url> callback;
    auto one_request = [&](std::string_view received, bool peer_closed) -> connection_server::Step {
        using connection_server::Step;
        // An empty input means nothing has been read yet, so one read of up to kCallbackReadBytes
        // is requested, unless the peer has already closed.
        if (received.empty()) return peer_closed ? Step::drop() : Step::read(kCallbackReadBytes);
        // One read only: what came in it is the request.
        const std::string text = common::utf8::to_valid(received);
        std::string_view line = text;
        // Only the request line is examined; without a newline the whole read is taken as that
        // line.
        if (const auto end = line.find('\n'); end != std::string_view::npos) {
            line = line.substr(0, end);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        const auto words = split_words(line);
        // At least a method and a target are needed; the method itself is never checked.
        if (words.size() < 2) return Step::drop();
        // The origin-form target is made absolute: "/callback?state=abc" parses with pathname
        // "/callback".
        auto url = platform::url::parse("http://127.0.0.1" + std::string(words[1]));
        if (!url) return Step::drop();
        if (url->pathname() != "/callback") return Step::reply(sign_in::oauth_callback_page::not_found_response());
        // A missing state yields none, which never equals `expected_state`, so it gets the
        // rejected page just as a wrong one does.
        if (query_value(*url, "state") != expected_state) return Step::reply(sign_in::oauth_callback_page::rejected_response());
        // The success page goes out before the wait ends, whether or not the browser takes it.
        return Step::reply(sign_in::oauth_callback_page::success_response(), [&callback, url = std::move(*url)](bool) {
            if (!callback) callback = url;
        });
    };
    auto server = connection_server::Server::create(
        listener.native_handle(),
        connection_server::Limits{.deadline = limits.read_timeout, .max_connections = kCallbackConnections},
        one_request);
    if (!server) return std::unexpected(fmt::format("認証コールバック待機の設定に失敗しました: {}", server.error()));
    // Wakes a blocked `serve_once` so that a stop is noticed without waiting out the pause.
    const std::stop_callback wake_on_stop(stop, [&server] { server->wake(); });

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const auto waited = std::chrono::steady_clock::now() - started;
        // The time-out is checked before cancellation, so a wait that is both over time and
        // cancelled reports kCallbackTimedOut.
        if (waited >= limits.timeout) return std::unexpected(std::string(kCallbackTimedOut));
        if ((cancel && cancel->load()) || stop.stop_requested()) {
            return std::unexpected(std::string(kCallbackCancelled));
        }
        // The cancel flag is looked at again after each pause at the latest.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.timeout - waited);
        auto served = server->serve_once(std::min(limits.poll_interval, left));
        if (!served) return std::unexpected(fmt::format("認証コールバック待機に失敗しました: {}", served.error()));
        // Set only by a matching request served in this pass; otherwise the loop checks the
        // deadline and the flag again.
        if (callback) return std::move(*callback);
    }
}

void run_sign_in(const handle::AppHandle& app, loopback::TcpListener listener, const PendingSignIn& pending,
                 const CancelFlag& cancel, std::stop_token stop) {
    const CallbackWait limits{app.sign_in_limits.callback_timeout, app.sign_in_limits.poll_interval,
                              app.sign_in_limits.read_timeout};
    std::expected<void, std::string> outcome;
    // Any exception becomes an error outcome, so the event is still emitted and `finish` still
    // runs.
    try {
        auto callback = wait_for_callback(listener, cancel, pending.state, limits, stop);
        if (callback) {
            outcome = exchange_callback(app, *callback, pending, cancel);
        } else {
            outcome = std::unexpected(std::move(callback.error()));
        }
    } catch (const std::exception& e) {
        outcome = std::unexpected(fmt::format("認証待機タスクに失敗しました: {}", e.what()));
    }

    if (outcome) {
        if (app.sign_in_hooks.on_signed_in) {
            try {
                (void)app.sign_in_hooks.on_signed_in(*app.database);
            } catch (...) {
            }
        }
        app.emit_event(kCallbackSuccessEvent, nullptr);
        if (app.sign_in_hooks.sync_now && app.tasks) {
            // The sync runs in its own task with `app` copied in, so this task goes on to `finish`
            // without waiting for it.
            app.tasks->spawn([app](std::stop_token) { app.sign_in_hooks.sync_now(app); });
        }
    } else {
        app.emit_event(kCallbackErrorEvent, outcome.error());
    }
    // Runs on every path; handing over this sign-in's flag lets `finish` clear the slot only while
    // it still holds this sign-in.
    app.auth->finish(cancel);
}

std::expected<std::string, std::string> start_login(const handle::AppHandle& app) {
    // Fails early when the gate refuses entry; the guard is held until `start_login` returns.
    auto guard = app.flow_gate->enter();
    HALVIX_TRY(guard);
    auto& db = *app.database;

    const auto managed = sign_in::manager_config::read_managed_settings();
    auto last_manager_url = db.get_setting("lastManagerUrl");
    HALVIX_TRY(last_manager_url);
    auto manager = sign_in::manager_config::resolve_manager_target(managed, *last_manager_url);
    HALVIX_TRY(manager);
    auto last_code = db.get_setting("lastOrganizationCode");
    HALVIX_TRY(last_code);
    const auto organization_code = sign_in::manager_config::resolve_organization_code(managed, *manager, *last_code);

    auto callback = bind_loopback_callback();
    HALVIX_TRY(callback);
    // Non-blocking mode lets the connection server poll the listener rather than block on accept.
    HALVIX_TRY(callback->listener.set_nonblocking(true));

    // Per PendingSignIn's field notes, 64 random bytes give the 86-character verifier, and 32
    // bytes give the 43-character state and nonce.
    PendingSignIn pending{*manager, callback->redirect_uri, {}, {}, platform::crypto::random_urlsafe(64)};
    const std::string challenge = pkce_challenge(pending.code_verifier);
    pending.state = platform::crypto::random_urlsafe(32);
    pending.nonce = platform::crypto::random_urlsafe(32);

    const std::string device = sign_in::manager_config::device_name();
    std::string start = desktop_start_url(*manager, challenge, pending.state, pending.nonce, pending.redirect_uri,
                                          device, organization_code);

    const CancelFlag cancel = make_cancel_flag();
    // Replacing the slot's flag before the spawn means the task's own `finish(cancel)` targets
    // this sign-in.
    app.auth->replace(cancel);
    const bool started = app.tasks && app.tasks->spawn([app, listener = std::move(callback->listener),
                                                        pending = std::move(pending),
                                                        cancel](std::stop_token stop) mutable {
        run_sign_in(app, std::move(listener), pending, cancel, std::move(stop));
    });
    // The task either did not start or there is no task runner, so `run_sign_in` will never clear
    // the slot; it is cleared here instead.
    if (!started) {
        app.auth->finish(cancel);
        return std::unexpected(std::string("認証待機タスクに失敗しました: the application is shutting down"));
    }
    return start;
}

}  // namespace halvix::application::sign_in::auth
