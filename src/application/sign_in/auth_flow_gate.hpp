#pragma once
// Keeps sign-in and update installation apart.
//
// A sign-in start holds a set-up count while it prepares the browser sign-in;
// an update may begin only when no set-up is counted, no browser sign-in is
// pending and no connector authorisation runs; once an update has begun no
// sign-in can start until the update is called off (or the application
// restarts).
//
// Lock order: the gate's lock, then the pending sign-in's lock (AuthState),
// then ConnectorOAuthState's lock. Nothing takes them in another order.
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace halvix::application::sign_in::auth {
class AuthState;
}
namespace halvix::application::sign_in::connector_oauth {
class ConnectorOAuthState;
}

namespace halvix::application::sign_in::auth_flow_gate {

inline constexpr std::string_view kUpdateInstalling = "アプリの更新を適用しています。再起動後にもう一度お試しください";

struct AuthFlowGateState {
    std::uint64_t setup_count = 0;  // sign-in set-ups in progress
    bool update_installing = false;
};

class AuthFlowGate;

// One counted sign-in set-up; releasing it (destruction) takes one off the count.
class AuthFlowSetupGuard {
public:
    AuthFlowSetupGuard(AuthFlowSetupGuard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    AuthFlowSetupGuard& operator=(AuthFlowSetupGuard&& other) noexcept;
    AuthFlowSetupGuard(const AuthFlowSetupGuard&) = delete;
    AuthFlowSetupGuard& operator=(const AuthFlowSetupGuard&) = delete;
    ~AuthFlowSetupGuard() { release(); }

    // Releases now (once).
    void release() noexcept;

private:
    friend class AuthFlowGate;
    explicit AuthFlowSetupGuard(AuthFlowGate& gate) : gate_(&gate) {}
    AuthFlowGate* gate_;
};

class AuthFlowGate {
public:
    class Locked {
    public:
        AuthFlowGateState& operator*() { return *state_; }
        AuthFlowGateState* operator->() { return state_; }

    private:
        friend class AuthFlowGate;
        Locked(std::mutex& mutex, AuthFlowGateState& state) : lock_(mutex), state_(&state) {}
        std::unique_lock<std::mutex> lock_;
        AuthFlowGateState* state_;
    };

    AuthFlowGate() = default;
    AuthFlowGate(const AuthFlowGate&) = delete;
    AuthFlowGate& operator=(const AuthFlowGate&) = delete;

    [[nodiscard]] Locked lock() { return Locked(mutex_, state_); }

    // Counts one sign-in set-up, or kUpdateInstalling while an update installs.
    std::expected<AuthFlowSetupGuard, std::string> enter();

    // Sets the update-installing flag and answers true when nothing of a sign-in
    // or connector authorisation is under way; false otherwise (flag unchanged).
    bool try_begin_update_install(const sign_in::auth::AuthState& auth, const sign_in::connector_oauth::ConnectorOAuthState& connector);

    // Clears the update-installing flag; the count is not touched.
    void update_install_abort();

    // A copy of the state, for status and tests.
    [[nodiscard]] AuthFlowGateState snapshot();

private:
    friend class AuthFlowSetupGuard;
    std::mutex mutex_;
    AuthFlowGateState state_;
};

}  // namespace halvix::application::sign_in::auth_flow_gate
