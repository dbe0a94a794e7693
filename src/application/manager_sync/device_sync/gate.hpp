#pragma once
// Device sync runs never overlap. `SyncGate` lets one caller run; a request
// that arrives during a run is turned away with the status current at its call
// and makes the running caller do exactly one more pass, however many such
// requests arrive.
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "application/manager_sync/device_sync/status.hpp"

namespace halvix::application::manager_sync::device_sync {

class SyncGate {
public:
    // True: the caller runs now. False: a run is going; it will run once more.
    bool enter();
    // True: a request came during the pass; run once more (the gate stays taken).
    // False: the gate is free again.
    bool finish();

private:
    std::mutex mutex_;
    bool running_ = false;
    bool pending_ = false;
};

// The process's gate.
SyncGate& sync_gate();

using SyncResult = std::expected<DeviceSyncStatus, std::string>;

// The loop of `sync_now`: when `gate` is taken, `current()` at once; otherwise
// `pass()` until no request came during the last pass, returning the last
// pass's result. `on_status` is called after each pass that gave a status.
// A pass that throws frees the gate before the exception leaves.
SyncResult run_coalesced(SyncGate& gate, const std::function<SyncResult()>& pass,
                         const std::function<SyncResult()>& current,
                         const std::function<void(const DeviceSyncStatus&)>& on_status = {});

}  // namespace halvix::application::manager_sync::device_sync
