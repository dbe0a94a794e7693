/*
 * Every accessor holds the mutex only while it reads, swaps or drops the shared handle; a flow
 * counts as in progress whenever a handle is present, whatever its flag holds.
 */
#include "application/connector_oauth.hpp"

#include <utility>

namespace halvix::application::connector_oauth {

bool ConnectorOAuthState::is_in_progress() const {
    const std::lock_guard lock(mutex_);
    return flow_ != nullptr;
}

void ConnectorOAuthState::set_flow(FlowHandle handle) {
    const std::lock_guard lock(mutex_);
    flow_ = std::move(handle);
}

void ConnectorOAuthState::clear_flow() {
    const std::lock_guard lock(mutex_);
    flow_.reset();
}

}  // namespace halvix::application::connector_oauth
