/*
 * Coalesces device sync requests behind one process-wide gate. `enter` and `finish` share
 * `running_` and `pending_` under one mutex. `run_coalesced` keeps calling `pass` for as long as
 * `finish` reports that a request came in meanwhile.
 */
#include "application/manager_sync/device_sync/gate.hpp"

namespace halvix::application::manager_sync::device_sync {

bool SyncGate::enter() {
    std::lock_guard lock(mutex_);
    if (running_) {
        // Requests that arrive during a run only set the flag, so any number of them cost just one
        // extra pass.
        pending_ = true;
        return false;
    }
    running_ = true;
    return true;
}

// When a request is pending, `running_` stays true, so the caller keeps the gate for the next pass
// without any other caller slipping in.
bool SyncGate::finish() {
    std::lock_guard lock(mutex_);
    if (pending_) {
        pending_ = false;
        return true;
    }
    running_ = false;
    return false;
}

SyncGate& sync_gate() {
    static SyncGate gate;
    return gate;
}

SyncResult run_coalesced(SyncGate& gate, const std::function<SyncResult()>& pass,
                         const std::function<SyncResult()>& current,
                         const std::function<void(const DeviceSyncStatus&)>& on_status) {
    // A caller turned away gets the stored status right away and does not wait for the running
    // pass.
    if (!gate.enter()) return current();
    for (;;) {
        SyncResult result;
        try {
            result = pass();
            if (result && on_status) on_status(*result);
        } catch (...) {
            // A throwing pass must not leave the gate taken for good.
            while (gate.finish()) {
            }
            throw;
        }
        // The result returned is that of the last pass; earlier results are dropped.
        if (!gate.finish()) return result;
    }
}

}  // namespace halvix::application::manager_sync::device_sync
