/*
 * Prepares an exec's argument vector in advance, then replaces the process image, marking the
 * termination-signal last step and keeping the single-instance claim across the exec; both are
 * undone when execv returns.
 */
#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/single_instance.hpp"
#include "platform/termination_signals.hpp"

namespace halvix::platform::restart {

Command::Command(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    words_.push_back(executable.string());
    words_.insert(words_.end(), args.begin(), args.end());
    // argv_ points into the strings of words_, so words_ must not grow after this loop.
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
}

NotReplaced replace(const Command& command, int code) {
    if (!termination_signals::enter_last_step(code)) return NotReplaced::Signalled;
    single_instance::keep_claim_across_exec(true);
    ::execv(command.path(), command.argv());
    // Saved because the undo calls below may change errno, which the caller reads after Failed.
    const int error = errno;
    single_instance::keep_claim_across_exec(false);
    termination_signals::leave_last_step();
    errno = error;
    return NotReplaced::Failed;
}

}  // namespace halvix::platform::restart
