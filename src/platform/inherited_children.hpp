#pragma once
// The children a process has before it has started any: those of the image
// before it, when a restart replaced the process in place (a window process
// killed at the restart's deadline, say). Nobody else waits for them, so they
// are reaped here: the ones that have ended at once, the others by a thread
// of this object's own as they end. Only their ids are waited for, never "any
// child", so no status that the process's own supervision of a child it
// starts later waits for is taken (an id stays taken until it is reaped, so
// no later child can have one of them).
#include <sys/types.h>

#include <stop_token>
#include <thread>
#include <vector>

namespace halvix::platform::inherited_children {

class Reaper {
public:
    // Looks for this process's children now: call it before the process
    // starts any of its own.
    Reaper();
    // Stops waiting for those still running (they are left as they are).
    ~Reaper() = default;
    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // The children found at the start (ended or not).
    [[nodiscard]] const std::vector<pid_t>& found() const { return found_; }

private:
    std::vector<pid_t> found_;
    std::jthread waiting_;
};

// The children of this process now (of every one of its threads).
std::vector<pid_t> current_children();

}  // namespace halvix::platform::inherited_children
