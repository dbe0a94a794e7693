/*
 * Runs a test body in a forked child that kills itself with SIGKILL when the crash-point hook
 * reports the chosen name, and turns the child's wait status into a ChildEnd for the parent.
 */
#include "support/crash_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crash_points.hpp"

namespace halvix::test {

namespace {

// Set in the child only, before the hook can run.
char g_point[256];

// Each point the hook reports is compared with the name stored in g_point; only an exact match
// raises SIGKILL, so every other point passes.
void kill_at_point(std::string_view point) {
    if (point == std::string_view(g_point)) ::raise(SIGKILL);
}

}  // namespace

ChildEnd run_until_crash_point(std::string_view point, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return ChildEnd::Failed;
    if (pid == 0) {
        // A name longer than 255 bytes is cut to 255 to leave room for the terminator, so only a
        // point equal to those 255 bytes matches.
        const std::size_t length = std::min(point.size(), sizeof g_point - 1);
        std::memcpy(g_point, point.data(), length);
        g_point[length] = '\0';
        common::crash_points::set_hook(&kill_at_point);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            ok = false;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ChildEnd::Failed;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return ChildEnd::KilledAtPoint;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ChildEnd::Finished;
    return ChildEnd::Failed;
}

}  // namespace halvix::test
