/*
 * Carries out a sign-out. `sign_out` runs the tool-revert hook, then `logout`, then the profile
 * reset. `logout` cancels the pending browser sign-in and reads the session under the refresh
 * lock. It then asks the identity provider to end that session with no lock held, and deletes the
 * session under the refresh lock again. Token text copied into the request form, the request body
 * and the reply body is wiped once it is no longer needed. `end_session_locally` skips the
 * provider: it only removes the stored session and its metadata, then tells the page.
 */
#include "application/sign_in/auth/sign_out.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/handle/blocking_pool.hpp"
#include "application/sign_in/profile.hpp"
#include "application/tool_config/tools.hpp"
#include "common/try.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/secret_memory.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/http/client.hpp"
#include "platform/url.hpp"

namespace halvix::application::sign_in::auth {

namespace json = common::json;
namespace http = platform::http;
using infrastructure::logging::Level;
using infrastructure::sqlite::DesktopDatabase;

namespace {

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // The URL reader writes an IPv4 host as four decimal numbers.
    const bool ipv4 = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.';
    });
    return ipv4 && host.starts_with("127.");
}

}  // namespace

json::OrderedJson to_json(const handle::RevertFailure& failure) {
    json::OrderedJson out = json::OrderedJson::object();
    out["tool"] = failure.tool;
    out["message"] = failure.message;
    return out;
}

json::OrderedJson to_json(const SignOutResult& result) {
    json::OrderedJson failures = json::OrderedJson::array();
    for (const auto& failure : result.revert_failures) failures.push_back(to_json(failure));
    json::OrderedJson out = json::OrderedJson::object();
    out["revertFailures"] = std::move(failures);
    return out;
}

std::vector<handle::RevertFailure> revert_failures(const tool_config::RevertResults& results) {
    std::vector<handle::RevertFailure> failures;
    for (const auto& [tool, result] : results) {
        if (!result) failures.push_back({std::string(tool_config::to_text(tool)), result.error()});
    }
    return failures;
}

std::vector<handle::RevertFailure> revert_tool_settings(DesktopDatabase& db, const common::time::Clock& clock) {
    auto paths = tool_config::ToolPaths::detect();
    // The lock is held until return, so the whole of revert_all runs on one locked connection;
    // tool detection above ran without it.
    auto locked = db.lock();
    if (!paths) return {{"all", std::move(paths.error())}};
    return revert_failures(tool_config::revert_all(*locked, *paths, clock));
}

std::expected<std::vector<handle::RevertFailure>, std::string> revert_tool_settings_in_background(const handle::AppHandle& app) {
    // Without a pool the caller gets the same cancellation text as a cancelled job, so the two
    // cases look alike.
    if (!app.blocking) return std::unexpected(std::string(handle::kBlockingTaskCancelled));
    // The lambda captures the handle by value, and the pool's run waits for the job and hands back
    // its result or the pool's failure text.
    return app.blocking->run([app] { return revert_tool_settings(*app.database, app.wall_clock()); });
}

bool end_session_endpoint_allowed(std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return false;
    const auto& host = parsed->host_record();
    // A URL whose host is missing or empty is refused even when its scheme is https.
    if (!host || host->empty()) return false;
    if (parsed->scheme() == "https") return true;
    // Any scheme other than https or http is refused outright.
    return parsed->scheme() == "http" && is_loopback_host(*host);
}

EndSessionOutcome end_identity_provider_session(const StoredTokens& tokens, std::chrono::milliseconds timeout) {
    // Without a refresh token nothing is sent, even when an ID token and an endpoint are stored.
    if (!tokens.end_session_endpoint || !tokens.refresh_token) return EndSessionOutcome::NotNeeded;
    if (!end_session_endpoint_allowed(*tokens.end_session_endpoint)) return EndSessionOutcome::Refused;

    std::vector<std::pair<std::string, std::string>> form = {{"client_id", tokens.client_id},
                                                             {"refresh_token", *tokens.refresh_token}};
    if (tokens.id_token) form.emplace_back("id_token_hint", *tokens.id_token);
    http::Request request;
    request.method = http::Method::Post;
    request.url = *tokens.end_session_endpoint;
    request.timeout = timeout;
    request.form(form);
    // The form's copies of the tokens are wiped once form() has encoded them into the body; the
    // body is wiped after sending.
    for (auto& [key, value] : form) infrastructure::wipe(value);
    // The client never follows a redirect, so the tokens reach no other address.
    auto response = http::send(request);
    if (request.body) infrastructure::wipe(*request.body);
    if (!response) return EndSessionOutcome::Failed;
    // The reply body is wiped whatever its status; only the arrival of a reply counts as Answered.
    infrastructure::wipe(response->body);
    return EndSessionOutcome::Answered;
}

std::expected<void, std::string> logout(const handle::AppHandle& app) {
    auto& db = *app.database;
    auto& state = *app.auth;

    state.cancel();

    std::optional<StoredTokens> tokens;
    {
        // A refresh or a code exchange still in flight finishes before the session
        // is read (the exchange then finds the raised cancel flag and stores nothing).
        const auto refresh_lock = state.lock_refresh();
        auto stored = state.load_tokens(db);
        // A load error returns here, before anything is removed and before the clean-up hook runs.
        HALVIX_TRY(stored);
        tokens = std::move(*stored);
    }

    // When nothing is stored, tokens is empty: the provider is not contacted, but deletion and the
    // later steps still run.
    if (tokens) {
        // No lock is held while the identity provider is asked.
        switch (end_identity_provider_session(*tokens, app.sign_in_limits.request_timeout)) {
            case EndSessionOutcome::Refused:
                log(app, Level::Warn,
                    "end-session request skipped: the endpoint is neither https nor loopback http");
                break;
            case EndSessionOutcome::Failed:
                log(app, Level::Info, "end-session request failed; signing out locally");
                break;
            case EndSessionOutcome::NotNeeded:
            case EndSessionOutcome::Answered:
                break;
        }
        // The local copies of the tokens are wiped whatever the outcome of the request.
        infrastructure::wipe(tokens->access_token);
        if (tokens->refresh_token) infrastructure::wipe(*tokens->refresh_token);
        if (tokens->id_token) infrastructure::wipe(*tokens->id_token);
    }

    std::expected<void, std::string> deleted;
    {
        // Under the refresh lock, so that a refresh that began during the request
        // above cannot store the session again once it is deleted.
        const auto refresh_lock = state.lock_refresh();
        deleted = delete_tokens(db, state);
    }

    // The hook's result and any std::exception it throws are ignored, so it cannot change what
    // logout returns; it runs even when the deletion failed.
    if (app.sign_out_hooks.sign_out_cleanup) {
        try {
            (void)app.sign_out_hooks.sign_out_cleanup(db);
        } catch (const std::exception&) {
        }
    }

    // After a failed deletion, the metadata and "authSubject" are left untouched and the deletion
    // error is returned.
    if (!deleted) return deleted;
    if (auto cleared = db.clear_auth_token_metadata(); !cleared) return cleared;
    return db.delete_setting(kAuthSubjectKey);
}

std::expected<SignOutResult, std::string> sign_out(const handle::AppHandle& app) {
    SignOutResult result;
    if (app.sign_out_hooks.revert_tools) {
        // A hook error returns at once, before logout and the profile reset.
        auto failures = app.sign_out_hooks.revert_tools(app);
        HALVIX_TRY(failures);
        result.revert_failures = std::move(*failures);
    }
    auto logged_out = logout(app);
    // The reset runs before either result is checked, so the profile is reset even when logout
    // failed; logout's error is reported first.
    auto reset = sign_in::profile::reset_profile(*app.database);
    HALVIX_TRY(logged_out);
    HALVIX_TRY(reset);
    return result;
}

std::expected<void, std::string> end_session_locally(const handle::AppHandle& app) {
    {
        const auto refresh_lock = app.auth->lock_refresh();
        if (auto deleted = delete_tokens(*app.database, *app.auth); !deleted) return deleted;
        if (auto cleared = app.database->clear_auth_token_metadata(); !cleared) return cleared;
    }
    // Reached only when both removals succeeded, and only after the refresh lock has been
    // released.
    emit_session_expired(app);
    return {};
}

}  // namespace halvix::application::sign_in::auth
