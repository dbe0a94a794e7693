#include "platform/forced_exit.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/inherited_children.hpp"
#include "platform/restart.hpp"
#include "platform/termination_signals.hpp"

namespace halvix::platform::forced_exit {
namespace {

std::atomic<bool> g_armed{false};
// Set once an exit is to start the application again.
std::atomic<const restart::Command*> g_restart{nullptr};

void kill_children() {
    for (const pid_t child : inherited_children::current_children()) {
        if (::getpgid(child) == child) (void)::kill(-child, SIGKILL);
        (void)::kill(child, SIGKILL);
    }
}

// Runs `at_deadline` on a thread of its own once `after` has passed; without
// a thread to wait on, nothing can be cut short later, so it runs now.
template <typename F>
void after_deadline(std::chrono::milliseconds after, F at_deadline) {
    try {
        std::thread([after, at_deadline]() mutable {
            std::this_thread::sleep_for(after);
            at_deadline();
        }).detach();
    } catch (const std::exception&) {
        at_deadline();
    }
}

}  // namespace

void end_now(int code) {
    kill_children();
    ::_exit(code);
}

void arm(std::chrono::milliseconds after, int code) {
    if (g_armed.exchange(true)) return;
    after_deadline(after, [code] {
        // A restart set meanwhile is taken unless a signal came (replace()
        // then returns at once): the new image in place of this process.
        if (const restart::Command* command = g_restart.load()) {
            static constexpr char kLine[] = "the exit did not finish in time: the application starts again now\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
            if (!termination_signals::received()) {
                kill_children();
                (void)restart::replace(*command, code);
            }
            end_now(code);
        }
        static constexpr char kLine[] = "the exit did not finish in time: the process ends now\n";
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
        end_now(code);
    });
}

void arm_restart(std::chrono::milliseconds after, const std::filesystem::path& executable,
                 const std::vector<std::string>& args, int code) {
    // The words are made now: the deadline's thread allocates nothing. The
    // command is kept for good (it may be taken at any moment from here on).
    if (g_restart.load() == nullptr) {
        auto* command = new restart::Command(executable, args);
        const restart::Command* none = nullptr;
        if (!g_restart.compare_exchange_strong(none, command)) delete command;
    }
    arm(after, code);
}

bool armed() { return g_armed.load(); }

}  // namespace halvix::platform::forced_exit
