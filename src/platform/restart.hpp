#pragma once
// The last step of a restart: this process's image replaced by an executable,
// in place (the same process id). What passes to the new image: the
// single-instance claim (its lock stays held across the exec) and a SIGTERM
// or SIGINT that comes from the moment the step begins (it stays pending,
// and the new image, blocking it from its start, ends: termination_signals.hpp).
// A signal that came before the step calls the restart off.
#include <filesystem>
#include <string>
#include <vector>

namespace halvix::platform::restart {

// The words of the new image, made ahead, so that the step itself allocates
// nothing (a forced restart takes it from a thread of its own at a deadline).
class Command {
public:
    Command(const std::filesystem::path& executable, const std::vector<std::string>& args);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    [[nodiscard]] const char* path() const { return words_.front().c_str(); }
    [[nodiscard]] char* const* argv() const { return argv_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// Why replace() returned.
enum class NotReplaced {
    Signalled,  // a SIGTERM or SIGINT came first: the application is to end
    Failed,     // the executable could not be started (errno says why)
};

// Replaces this process with the command's executable; returns only when it
// did not. `code` is what a signal during the step ends the process with
// where it reaches a handler (threads that do not block it).
NotReplaced replace(const Command& command, int code);

}  // namespace halvix::platform::restart
