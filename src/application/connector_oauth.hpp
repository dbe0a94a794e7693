#pragma once
// Connector authorisation flows as the update gate sees them.
#include <atomic>
#include <memory>
#include <mutex>

namespace halvix::application::connector_oauth {

// Whether a connector OAuth flow is under way: a flow holds its handle here
// while it runs, so that no update installation begins meanwhile. Made once at
// start-up without a handle. Lock order: taken after the update gate's lock and
// held only to read or swap the handle.
class ConnectorOAuthState {
public:
    using FlowHandle = std::shared_ptr<std::atomic<bool>>;

    // True exactly while a handle is held (the flag's own value is not read).
    [[nodiscard]] bool is_in_progress() const;

    // For a flow: installs its handle (replacing any other) and clears it at the end.
    void set_flow(FlowHandle handle);
    void clear_flow();

private:
    mutable std::mutex mutex_;
    FlowHandle flow_;
};

}  // namespace halvix::application::connector_oauth
