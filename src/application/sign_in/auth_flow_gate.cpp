/*
 * Implements the gate's count and flag under its single mutex. enter refuses while an update
 * installs and otherwise adds one to setup_count, returning a guard whose release subtracts it
 * exactly once. try_begin_update_install sets the flag only when the count is zero and neither the
 * pending sign-in nor a connector authorisation is in progress.
 */
#include "application/sign_in/auth_flow_gate.hpp"

#include "application/sign_in/auth/state.hpp"
#include "application/sign_in/connector_oauth.hpp"

namespace halvix::application::sign_in::auth_flow_gate {

AuthFlowSetupGuard& AuthFlowSetupGuard::operator=(AuthFlowSetupGuard&& other) noexcept {
    // Self-move is a no-op; otherwise the guard's own count is released before it takes over the
    // other's gate.
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
    }
    return *this;
}

void AuthFlowSetupGuard::release() noexcept {
    AuthFlowGate* gate = std::exchange(gate_, nullptr);
    if (gate == nullptr) return;
    auto locked = gate->lock();
    // The count never goes below zero even if releases outnumber entries.
    if (locked->setup_count > 0) --locked->setup_count;
}

std::expected<AuthFlowSetupGuard, std::string> AuthFlowGate::enter() {
    auto locked = lock();
    if (locked->update_installing) return std::unexpected(std::string(kUpdateInstalling));
    ++locked->setup_count;
    return AuthFlowSetupGuard(*this);
}

bool AuthFlowGate::try_begin_update_install(const sign_in::auth::AuthState& auth,
                                            const sign_in::connector_oauth::ConnectorOAuthState& connector) {
    auto locked = lock();
    if (locked->setup_count != 0) return false;
    // The sign-in and connector checks run while the gate lock is held, following the documented
    // lock order.
    if (auth.is_login_in_progress()) return false;
    if (connector.is_in_progress()) return false;
    locked->update_installing = true;
    return true;
}

void AuthFlowGate::update_install_abort() {
    auto locked = lock();
    locked->update_installing = false;
}

AuthFlowGateState AuthFlowGate::snapshot() {
    auto locked = lock();
    return *locked;
}

}  // namespace halvix::application::sign_in::auth_flow_gate
