#pragma once
// SIGTERM and SIGINT turned into something a thread can wait for: while a
// watch exists, the signals no longer end the process; each one is handed to
// wait(). One watch at a time.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/pipe_io.hpp"

namespace halvix::platform::termination_signals {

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
    Watch() = default;
    pipe_io::Pipe pipe_;
    bool installed_ = false;
};

}  // namespace halvix::platform::termination_signals
