#pragma once
// SIGTERM and SIGINT turned into something a thread can wait for: while a
// watch exists, the signals no longer end the process; each one is handed to
// wait(). One watch at a time.
//
// A process that blocks the two signals before its first thread starts
// (block_for_process()) keeps them from every thread, the library ones
// included: they wait in the kernel until the watch takes them (until then,
// one ends the process as it would have by default). That is what lets a
// restart hand a signal over: once the restart's last step has begun
// (enter_last_step()), the watch takes none any more, a signal that comes
// stays pending across the exec, and the new image, blocking them too, ends
// at its start. In a process whose threads do not all block them (tests),
// the signals reach a handler instead, which hands them to the watch, and in
// the last step ends the process itself.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/pipe_io.hpp"

namespace halvix::platform::termination_signals {

// Blocks SIGTERM and SIGINT for the calling thread and so for every thread it
// starts afterwards. Call first thing in main, before any other thread.
// Children started through platform::process get an empty mask. Until a
// watch is installed, a signal (one pending already, too) ends the process
// as its default action does.
void block_for_process();

// Whether a SIGTERM or SIGINT came while a watch existed (the first one's number).
std::optional<int> received();

// The last step of a restart begins: from now on a signal is no longer taken
// by the watch (it stays pending and passes to the new image), and one that
// reaches the handler ends the process at once with `code`. False, and
// nothing changes, when a signal came already: the restart is called off.
bool enter_last_step(int code);
// The last step did not happen (the exec failed): signals are taken again.
void leave_last_step();

class Watch {
public:
    // Installs the handlers; fails when another watch exists.
    static std::expected<std::unique_ptr<Watch>, std::string> install();
    // Puts the default actions back.
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Blocks until SIGTERM or SIGINT arrives (its number) or cancel() was called (none).
    std::optional<int> wait();
    // Ends the current and every later wait() (any thread).
    void cancel();

private:
    friend bool enter_last_step(int code);
    friend void leave_last_step();
    Watch() = default;
    pipe_io::Pipe pipe_;
    pipe_io::OwnedFd signals_;  // the blocked signals, read through a signalfd
    std::mutex taking_;         // held while a signal is taken from signals_
    bool last_step_ = false;    // under taking_
    bool installed_ = false;
};

}  // namespace halvix::platform::termination_signals
