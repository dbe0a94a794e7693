/*
 * Runs the background schedulers and the after-resume recovery on top of RuntimeHooks. Each
 * scheduler loop calls one operation through call(), which turns empty hooks into "not present"
 * and exceptions into errors, and logs the outcome. When a session, connector token or PII-policy
 * change is reported, it triggers a runtime refresh through refresh(). Recovery runs the same
 * operations in a fixed order under one process-wide mutex, collecting labelled failures and
 * checking the stop token between steps. The resume watcher spawns each recovery as an application
 * task with its own copies of the handle and environment.
 */
#include "application/desktop_runtime/schedulers.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/auth/refresh.hpp"
#include "application/sign_in/auth/state.hpp"
#include "application/handle/background_tasks.hpp"
#include "infrastructure/logging.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "platform/resume_monitor.hpp"

namespace halvix::application::desktop_runtime {

namespace json = common::json;

namespace {

constexpr auto kInfo = infrastructure::logging::Level::Info;
constexpr auto kWarn = infrastructure::logging::Level::Warn;

json::Json error_context(std::string_view error) { return json::Json{{"error", error}}; }

// Runs an operation; an exception leaving it counts as its error. An empty hook
// gives none (the operation does not exist here).
template <class T, class E>
std::optional<std::expected<T, E>> call(const Operation<T, E>& hook, const handle::AppHandle& app) {
    // An empty hook yields nullopt rather than a value-initialised result. Callers can then tell a
    // missing operation from one that ran and returned zero or false.
    if (!hook) return std::nullopt;
    try {
        return hook(app);
    } catch (const std::exception& e) {
        // The error is constructed from the exception's text. This works for std::string and for
        // any error type constructible from a string.
        return std::expected<T, E>(std::unexpect, std::string(e.what()));
    } catch (...) {
        return std::expected<T, E>(std::unexpect, std::string("unknown failure"));
    }
}

// A runtime refresh; without an MCP HTTP runtime there is nothing to refresh.
std::expected<void, std::string> refresh(const Operation<void>& hook, const handle::AppHandle& app) {
    // A missing refresh hook counts as success. The PII and token paths then log nothing when no
    // MCP HTTP runtime exists.
    return call(hook, app).value_or(std::expected<void, std::string>{});
}

const common::sleeper::Sleeper& sleeper_of(const SchedulerEnvironment& env) {
    return env.sleeper != nullptr ? *env.sleeper : common::sleeper::real_sleeper();
}

// Runs `body` (after `first_delay`, when given) and then again `period` after
// each run has ended, until `stop`.
void loop(const std::stop_token& stop, const SchedulerEnvironment& env, std::optional<std::chrono::seconds> first_delay,
          std::chrono::seconds period, const std::function<void()>& body) {
    const auto& sleeper = sleeper_of(env);
    // The first delay is optional. When the stop token fires during it, the body never runs.
    if (first_delay && !sleeper.sleep_for(*first_delay, stop)) return;
    while (!stop.stop_requested()) {
        body();
        // The period starts only after the body returns, so a run that takes 40 s with a 300 s
        // period starts the next run 340 s after the previous start. A false return from the
        // sleeper ends the loop without another run.
        if (!sleeper.sleep_for(period, stop)) return;
    }
}

// A lost session: the session-token metadata goes (its error ignored) and the
// notice flag is set. True when the flag was clear: the page was told now.
bool note_session_lost(const handle::AppHandle& app) {
    // The token metadata is cleared on every call, even when the notice was already given.
    if (app.database) (void)app.database->clear_auth_token_metadata();
    // exchange returns the previous flag. Only the call that moves it from clear to set emits the
    // event, so repeated AUTH_REQUIRED errors notify the page once.
    if (!app.auth || app.auth->session_expired_notice().exchange(true, std::memory_order_seq_cst)) return false;
    app.emit_event(sign_in::auth::kSessionExpiredEvent, json::Json(std::string(sign_in::auth::kSessionExpiredMessage)));
    return true;
}

// Whether a JSON value is an integer that is not negative, and its value.
std::optional<std::uint64_t> unsigned_integer(const json::Json* value) {
    if (value == nullptr) return std::nullopt;
    // An unsigned JSON number is taken directly. A signed one is accepted only when it is not
    // negative, so -1 gives nullopt.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

const json::Json* member(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void run_audit_sync(const handle::AppHandle& app, const RuntimeHooks& hooks) {
    auto result = call(hooks.sync_pending_audit_logs, app);
    if (!result) return;
    if (!*result) {
        log(app, kWarn, "Audit log synchronization failed", error_context(result->error()));
        return;
    }
    const json::Json& summary = **result;
    // Comparing the optional with 0 is true only when "synced" is present and equals zero. For
    // example, {"synced":0,"failed":2} warns, {"synced":0,"failed":0} logs nothing, and
    // {"synced":3}, or a summary without "synced", logs the info line.
    if (unsigned_integer(member(summary, "synced")) == 0U) {
        const auto failed = unsigned_integer(member(summary, "failed"));
        if (failed && *failed > 0) log(app, kWarn, "Audit log synchronization did not complete", summary);
        return;
    }
    log(app, kInfo, "Audit logs synchronized", summary);
}

void run_device_sync(const handle::AppHandle& app, const RuntimeHooks& hooks) {
    auto result = call(hooks.device_sync_now, app);
    if (result && !*result) log(app, kWarn, "Device policy synchronization failed", error_context(result->error()));
}

struct PiiMessages {
    std::string_view sync_failed;
    std::string_view restart_failed;
};

void run_pii_sync(const handle::AppHandle& app, const RuntimeHooks& hooks, const PiiMessages& messages,
                  const Operation<void>& refresh_runtime) {
    auto count = call(hooks.sync_manager_pii_policies, app);
    // A missing hook ends the run silently.
    if (!count) return;
    if (!*count) {
        log(app, kWarn, messages.sync_failed, error_context(count->error()));
        return;
    }
    // A sync that changed no stores leaves the runtime alone. Only a positive count restarts it.
    if (**count == 0) return;
    if (auto refreshed = refresh(refresh_runtime, app); !refreshed) {
        log(app, kWarn, messages.restart_failed, error_context(refreshed.error()));
    }
}

void run_auth_refresh(const handle::AppHandle& app, const RuntimeHooks& hooks) {
    if (auto session = call(hooks.refresh_session_if_needed, app)) {
        // Only a successful refresh that reports true triggers a runtime update. Success with
        // false is silent.
        if (*session && **session) {
            log(app, kInfo, "OIDC session refreshed");
            if (auto refreshed = refresh(hooks.refresh_mcp_http_runtime_async, app); !refreshed) {
                log(app, kWarn, "MCP runtime update after OIDC refresh failed", error_context(refreshed.error()));
            }
        } else if (!*session) {
            if (sign_in::auth::is_auth_required(session->error())) {
                // The expiry is logged only when this call was the one that set the notice flag.
                // This keeps the 60 s loop from repeating the warning.
                if (note_session_lost(app)) log(app, kWarn, "OIDC session expired");
            } else {
                log(app, kWarn, "OIDC session refresh deferred", error_context(session->error().text));
            }
        }
    }
    // The connector tokens are refreshed on every run, whatever the session step returned.
    if (auto connectors = call(hooks.refresh_due_tokens, app)) {
        if (!*connectors) {
            log(app, kWarn, "MCP OAuth background refresh failed", error_context(connectors->error()));
        } else if (**connectors) {
            if (auto refreshed = refresh(hooks.refresh_mcp_http_runtime_async, app); !refreshed) {
                log(app, kWarn, "MCP runtime update after OAuth refresh failed", error_context(refreshed.error()));
            }
        }
    }
}

std::string failure(std::string_view label, std::string_view error) {
    return std::string(label) + ": " + std::string(error);
}

// One recovery at a time; a later one waits for the running one.
std::mutex& recovery_mutex() {
    // A function-local static is created once on first use, in a thread-safe way, and shared by
    // all recoveries in the process.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// The stop token is ignored. The single run uses the blocking runtime refresh, so the restart has
// finished when this returns.
void sync_pii_policies_at_startup(const handle::AppHandle& app, std::stop_token /*stop*/, const SchedulerEnvironment& env) {
    run_pii_sync(app, env.hooks,
                 {"Startup PII policy synchronization failed", "MCP runtime restart after startup PII policy sync failed"},
                 env.hooks.refresh_mcp_http_runtime);
}

void start_pii_policy_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env) {
    // The lambda captures by reference. This is valid because loop returns before this function's
    // parameters go out of scope.
    loop(stop, env, std::nullopt, kPiiPolicySyncPeriod, [&] {
        run_pii_sync(app, env.hooks,
                     {"PII policy synchronization failed", "MCP runtime restart after PII policy sync failed"},
                     env.hooks.refresh_mcp_http_runtime_async);
    });
}

void start_auth_refresh_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env) {
    // The session refresh is the only loop with an initial delay, one full period.
    loop(stop, env, kAuthRefreshPeriod, kAuthRefreshPeriod, [&] { run_auth_refresh(app, env.hooks); });
}

void start_audit_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env) {
    loop(stop, env, std::nullopt, kAuditSyncPeriod, [&] { run_audit_sync(app, env.hooks); });
}

void start_device_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env) {
    loop(stop, env, std::nullopt, kDeviceSyncPeriod, [&] { run_device_sync(app, env.hooks); });
}

std::vector<std::string> recover_after_resume(const handle::AppHandle& app, std::stop_token stop,
                                              const SchedulerEnvironment& env) {
    // The lock is held for the whole recovery. A wake-up arriving meanwhile queues behind it
    // instead of running the steps twice in parallel.
    const std::lock_guard one_at_a_time(recovery_mutex());
    const RuntimeHooks& hooks = env.hooks;
    std::vector<std::string> failures;

    if (auto session = call(hooks.refresh_session_if_needed, app)) {
        if (!*session) {
            failures.push_back(failure(kRecoveryAuth, session->error().text));
            // Unlike the scheduled refresh, recovery records the auth failure in its list and does
            // not log the expiry itself.
            if (sign_in::auth::is_auth_required(session->error())) note_session_lost(app);
        } else if (**session) {
            if (auto refreshed = refresh(hooks.refresh_mcp_http_runtime_async, app); !refreshed) {
                log(app, kWarn, "MCP runtime update after OIDC refresh failed", error_context(refreshed.error()));
            }
        }
    }
    // Each stop check returns the failures gathered so far, without the completion log line.
    if (stop.stop_requested()) return failures;

    if (auto connectors = call(hooks.refresh_due_tokens, app)) {
        if (!*connectors) {
            failures.push_back(failure(kRecoveryConnectorOAuth, connectors->error()));
        } else if (**connectors) {
            if (auto refreshed = refresh(hooks.refresh_mcp_http_runtime_async, app); !refreshed) {
                failures.push_back(failure(kRecoveryConnectorOAuth, refreshed.error()));
            }
        }
    }
    if (stop.stop_requested()) return failures;

    // Only an error of the audit upload counts. A summary that synced nothing is not a recovery
    // failure.
    if (auto audit = call(hooks.sync_pending_audit_logs, app); audit && !*audit) {
        failures.push_back(failure(kRecoveryAuditSync, audit->error()));
    }
    if (stop.stop_requested()) return failures;

    if (auto count = call(hooks.sync_manager_pii_policies, app)) {
        if (!*count) {
            failures.push_back(failure(kRecoveryPiiPolicySync, count->error()));
        } else if (**count > 0) {
            if (auto refreshed = refresh(hooks.refresh_mcp_http_runtime_async, app); !refreshed) {
                failures.push_back(failure(kRecoveryPiiPolicySync, refreshed.error()));
            }
        }
    }
    if (stop.stop_requested()) return failures;

    // Completion is logged at info when no step failed, or at warn with the labelled failures
    // otherwise.
    if (failures.empty()) {
        log(app, kInfo, "Resume recovery completed");
    } else {
        log(app, kWarn, "Resume recovery completed", json::Json{{"failures", failures}});
    }
    return failures;
}

void watch_for_resume(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env) {
    const auto on_resume = [&app, &env] {
        // The job copies the handle and the environment. It runs as a background task after this
        // callback returns and must not depend on this frame's references.
        auto job = [app, env](std::stop_token task_stop) { (void)recover_after_resume(app, std::move(task_stop), env); };
        if (!app.tasks || !app.tasks->spawn(std::move(job))) return;
    };
    platform::resume::WatchOptions options;
    options.sleeper = env.sleeper;
    // The fallback notice receives the reason text and logs it at info level. Resume detection
    // goes on by comparing clocks.
    options.on_fallback = [&app](std::string_view reason) {
        log(app, kInfo, "Resume detection compares the wall clock with the monotonic clock",
            error_context(reason));
    };
    platform::resume::watch_for_resume(stop, on_resume, options);
}

}  // namespace halvix::application::desktop_runtime
