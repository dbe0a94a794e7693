#pragma once
// The background work that keeps the session, the MCP connectors' tokens, the
// audit upload, the device policy and the PII policies current without any
// user action, and the recovery after the machine woke from sleep.
//
// Each scheduler is one endless loop that runs as a background job until its
// stop token is asked to stop (when the application ends). A run calls the
// operation (RuntimeHooks), logs its outcome in the application log and
// refreshes the MCP runtime when the session, a connector's tokens or the PII
// policies changed. Errors are logged and the loop goes on; the next run starts
// one period after the previous one has ended (no jitter, no back-off):
//
//   audit upload        at once, then every 900 s
//   device sync         at once, then every 300 s
//   PII-policy sync     at once, then every 300 s
//   session refresh     after 60 s, then every 60 s (the connector tokens after it)
//
// A lost session ("AUTH_REQUIRED") clears the session-token metadata and tells
// the page once ("auth-session-expired"), until the notice flag of AuthState is
// cleared again by a successful reply of the manager.
#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "application/desktop_runtime/runtime_hooks.hpp"
#include "common/sleeper.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::desktop_runtime {

inline constexpr std::chrono::seconds kAuditSyncPeriod{900};
inline constexpr std::chrono::seconds kDeviceSyncPeriod{300};
inline constexpr std::chrono::seconds kPiiPolicySyncPeriod{300};
inline constexpr std::chrono::seconds kAuthRefreshPeriod{60};

// Recovery failure labels, in the order of the steps.
inline constexpr std::string_view kRecoveryAuth = "auth";
inline constexpr std::string_view kRecoveryConnectorOAuth = "connector OAuth";
inline constexpr std::string_view kRecoveryAuditSync = "audit sync";
inline constexpr std::string_view kRecoveryPiiPolicySync = "PII policy sync";

struct SchedulerEnvironment {
    RuntimeHooks hooks = default_runtime_hooks();
    // The real sleeper when null.
    const common::sleeper::Sleeper* sleeper = nullptr;
};

// One PII-policy sync at start-up (the runtime refresh is the blocking form, run here).
void sync_pii_policies_at_startup(const handle::AppHandle& app, std::stop_token stop = {},
                                  const SchedulerEnvironment& env = {});

// The loops; each returns only when `stop` is requested.
void start_pii_policy_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env = {});
void start_auth_refresh_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env = {});
void start_audit_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env = {});
void start_device_sync_scheduler(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env = {});

// After the machine woke: the session refresh, the connector tokens, the audit
// upload and the PII-policy sync, one after another, then "Resume recovery
// completed" (warn with {"failures": [...]} when a step failed, info otherwise).
// A recovery started while another runs waits for it. Returns the failures
// ("label: error"), in order. When `stop` is requested the remaining steps are
// skipped and nothing is logged.
std::vector<std::string> recover_after_resume(const handle::AppHandle& app, std::stop_token stop = {},
                                              const SchedulerEnvironment& env = {});

// Watches for the machine waking (logind, else the clocks; see
// platform/resume_monitor.hpp) until `stop`, and starts one recovery as a
// background task of the application for each wake-up.
void watch_for_resume(const handle::AppHandle& app, std::stop_token stop, const SchedulerEnvironment& env = {});

}  // namespace halvix::application::desktop_runtime
