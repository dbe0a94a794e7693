/*
 * Forks children that switch to another user before running a test body, then collects either
 * their exit status or the text they send back through a pipe. Both runners share switch_user and
 * wait_for; the capturing runner keeps the caller's user when the process is not root.
 */
#include "support/drop_privileges.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

namespace halvix::test {
namespace {

// In the forked child: supplementary groups first, then the group, then the user.
bool switch_user(uid_t uid, gid_t gid) {
    // The order is required: once setuid drops root, setgroups and setgid are no longer permitted,
    // so groups and gid go first, and && stops at the first failure.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// The child's wait status, or none when it cannot be collected.
bool wait_for(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Continues after partial writes and retries on EINTR; any other error or a zero-byte write
// silently drops the rest.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

bool can_drop_privileges() { return ::geteuid() == 0; }

int run_as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!switch_user(uid, gid)) ::_exit(125);
        int rc = 125;
        try {
            rc = body();
        } catch (...) {
            rc = 124;
        }
        ::_exit(rc);
    }
    int status = 0;
    if (!wait_for(pid, status)) return -1;
    // Only the low 8 bits of body's result survive the wait status: a result of 300 comes back as
    // 44, and a child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_as_user_capturing(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "the child failed: no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return "the child failed: no fork";
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (can_drop_privileges() && !switch_user(uid, gid)) {
            out = "could not drop privileges";
        } else {
            try {
                out = body();
            } catch (const std::exception& e) {
                out = std::string("the child failed: ") + e.what();
            } catch (...) {
                out = "the child failed: unknown exception";
            }
        }
        // The child always exits 0, because its result travels only through the pipe.
        write_all(fds[1], out);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    // Reads until end of file, which arrives once the child exits and its write end closes; the
    // parent closed its own write end first, or this loop would never end.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    (void)wait_for(pid, status);
    return result;
}

uid_t unknown_uid() {
    // Takes the first uid from 54321 to 54399 that getpwuid does not find.
    for (uid_t uid = 54321; uid < 54400; ++uid) {
        if (::getpwuid(uid) == nullptr) return uid;
    }
    return 0;
}

}  // namespace halvix::test
