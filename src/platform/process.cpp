#include "platform/process.hpp"

#include "common/try.hpp"
#include "platform/pipe_io.hpp"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

extern char** environ;

namespace halvix::platform::process {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

using pipe_io::OwnedFd;

// Pipe ends are moved above 0..2 so that the dup2 actions onto the standard
// descriptors in the child can never clobber one another (this matters when the
// parent runs with some of its own standard descriptors closed).
std::expected<void, std::string> lift_above_stdio(OwnedFd& end) {
    if (end.get() > 2) return {};
    const int lifted = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return std::unexpected(errno_text(errno));
    end = OwnedFd(lifted);
    return {};
}

// A close-on-exec pipe: no other child started meanwhile (by any thread) inherits it.
std::expected<void, std::string> make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
    auto pipe = pipe_io::make_pipe();
    if (!pipe) return std::unexpected(pipe.error().message);
    read_end = std::move(pipe->read_end);
    write_end = std::move(pipe->write_end);
    if (auto r = lift_above_stdio(read_end); !r) return r;
    if (auto r = lift_above_stdio(write_end); !r) return r;
    return {};
}

// glibc 2.36 declares pidfd_open without C linkage for C++, so call the kernel directly.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void set_nonblocking(int fd) {
    if (fd < 0) return;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int exit_code_from_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::expected<std::vector<std::string>, std::string> build_environment(const SpawnOptions& options) {
    for (const auto& [name, value] : options.env_set) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
            return std::unexpected(fmt::format("invalid environment variable: {}", name));
        }
    }
    std::set<std::string_view> dropped;
    for (const auto& name : options.env_remove) dropped.insert(name);
    for (const auto& entry : options.env_set) dropped.insert(entry.first);

    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (dropped.contains(name)) continue;
        result.emplace_back(text);
    }
    for (const auto& [name, value] : options.env_set) result.push_back(name + "=" + value);
    return result;
}

// A posix_spawn control object (file actions or attributes), destroyed with its owner.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { ok_ = Init(&object_) == 0; }
    ~SpawnObject() {
        if (ok_) Destroy(&object_);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    T* get() { return &object_; }

private:
    T object_{};
    bool ok_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// True once the child has ended, without reaping it: its pid (and the process
// group it leads) stay reserved until wait() collects it, so signalling the
// group in the meantime can never reach an unrelated process.
bool has_exited_unreaped(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid != 0;
        }
        if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      group_leader_(std::exchange(other.group_leader_, false)),
      reaped_(std::exchange(other.reaped_, false)),
      exit_code_(std::exchange(other.exit_code_, -1)),
      ended_by_signal_(std::exchange(other.ended_by_signal_, false)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child discarded(std::move(*this));
        pid_ = std::exchange(other.pid_, -1);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        group_leader_ = std::exchange(other.group_leader_, false);
        reaped_ = std::exchange(other.reaped_, false);
        exit_code_ = std::exchange(other.exit_code_, -1);
        ended_by_signal_ = std::exchange(other.ended_by_signal_, false);
    }
    return *this;
}

Child::~Child() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !reaped_) {
        kill();
        (void)wait();
    }
}

void Child::record_status(int wait_status) {
    reaped_ = true;
    ended_by_signal_ = WIFSIGNALED(wait_status);
    exit_code_ = exit_code_from_status(wait_status);
}

std::expected<std::optional<int>, std::string> Child::collect(int wait_flags) {
    if (reaped_) return std::optional<int>(exit_code_);
    if (pid_ <= 0) return std::unexpected(std::string("no child process"));
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, wait_flags);
        if (r == 0) return std::optional<int>();  // WNOHANG: still running
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        const int error = r < 0 ? errno : ECHILD;
        // Collected elsewhere (e.g. SIGCHLD ignored): the pid may be reused, so
        // from now on it must never be signalled.
        reaped_ = true;
        return std::unexpected(errno_text(error));
    }
    record_status(status);
    return std::optional<int>(exit_code_);
}

std::expected<int, std::string> Child::wait() {
    auto code = collect(0);
    HALVIX_TRY(code);
    return code->value_or(-1);  // a blocking wait always ends with a code
}

std::expected<std::optional<int>, std::string> Child::try_wait() { return collect(WNOHANG); }

bool Child::signal(int signal_number) {
    if (pid_ <= 0 || reaped_) return false;
    // Until the child is reaped its pid cannot be reused, neither as a process id
    // nor as the id of the group it leads.
    const pid_t target = group_leader_ ? -pid_ : pid_;
    return ::kill(target, signal_number) == 0;
}

void Child::kill() { (void)signal(SIGKILL); }

std::expected<ExitWatch, std::string> Child::exit_watch() const {
    // Until the child is reaped its id is still its own, so the descriptor
    // opened for it cannot belong to another process.
    if (pid_ <= 0 || reaped_) return std::unexpected(std::string("no child process"));
    OwnedFd descriptor(open_pidfd(pid_));
    if (!descriptor.valid()) return std::unexpected(errno_text(errno));
    return ExitWatch(std::move(descriptor));
}

// ---------------------------------------------------------------------------
// ExitWatch

std::expected<void, std::string> ExitWatch::wait() const {
    // A process descriptor polls readable once its process has ended.
    pollfd watched{descriptor_.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&watched, 1, -1);
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    }
}

bool ExitWatch::ended() const {
    pollfd watched{descriptor_.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// ---------------------------------------------------------------------------
// spawn

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
    const std::string executable = options.executable.string();
    if (!options.executable.is_absolute()) {
        return std::unexpected(fmt::format("executable path is not absolute: {}", executable));
    }
    if (has_nul(executable)) return std::unexpected(std::string("executable path contains a NUL byte"));
    for (const auto& arg : options.args) {
        if (has_nul(arg)) return std::unexpected(std::string("argument contains a NUL byte"));
    }
    auto environment = build_environment(options);
    HALVIX_TRY(environment);

    OwnedFd stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write;
    const struct {
        bool wanted;
        OwnedFd& read_end;
        OwnedFd& write_end;
    } pipes[] = {{options.pipe_stdin, stdin_read, stdin_write},
                 {options.pipe_stdout, stdout_read, stdout_write},
                 {options.pipe_stderr, stderr_read, stderr_write}};
    for (const auto& stream : pipes) {
        if (!stream.wanted || (&stream.read_end == &stderr_read && options.inherit_stderr)) continue;
        if (auto r = make_pipe(stream.read_end, stream.write_end); !r) {
            return std::unexpected(fmt::format("failed to create a pipe: {}", r.error()));
        }
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) {
        return std::unexpected(std::string("failed to prepare the child process"));
    }
    int rc = 0;
    auto wire = [&](const OwnedFd& child_end, int target, int null_flags) {
        if (rc != 0) return;
        if (child_end.valid()) {
            // dup2 leaves the copy without close-on-exec; the original is closed at exec.
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
        } else {
            rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", null_flags, 0);
        }
    };
    wire(stdin_read, STDIN_FILENO, O_RDONLY);
    wire(stdout_write, STDOUT_FILENO, O_WRONLY);
    if (!options.inherit_stderr) wire(stderr_write, STDERR_FILENO, O_WRONLY);
    // The passed descriptor goes through a close-on-exec copy above every
    // number the actions above write, so that its dup2 always clears the flag.
    OwnedFd passed;
    if (rc == 0 && options.pass_fd >= 0) {
        passed = OwnedFd(::fcntl(options.pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1));
        if (!passed.valid()) return std::unexpected(fmt::format("failed to pass a descriptor: {}", errno_text(errno)));
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), passed.get(), kPassedFd);
    }
    std::string working_directory;
    if (rc == 0 && options.working_directory) {
        working_directory = options.working_directory->string();
        if (has_nul(working_directory)) {
            return std::unexpected(std::string("working directory contains a NUL byte"));
        }
        rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
    }

    // The child starts with no blocked signals and every signal at its default
    // action (SIGPIPE included, which this process ignores).
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty_mask;
    sigset_t all_signals;
    sigemptyset(&empty_mask);
    sigfillset(&all_signals);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(attributes.get(), flags);
    if (rc != 0) return std::unexpected(fmt::format("failed to prepare the child process: {}", errno_text(rc)));

    std::vector<char*> argv;
    argv.reserve(options.args.size() + 2);
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment->size() + 1);
    for (auto& entry : *environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(fmt::format("failed to start {}: {}", executable, errno_text(rc)));

    Child child;
    child.pid_ = pid;
    child.group_leader_ = options.new_process_group;
    child.stdin_ = std::move(stdin_write);
    child.stdout_ = std::move(stdout_read);
    child.stderr_ = std::move(stderr_read);
    return child;  // the child's ends close here, in the parent
}

// ---------------------------------------------------------------------------
// run

std::expected<RunResult, std::string> run(const SpawnOptions& options,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          std::optional<std::string> stdin_text,
                                          std::size_t max_output_bytes,
                                          std::optional<std::chrono::milliseconds> grace_after_exit) {
    using Clock = std::chrono::steady_clock;
    SpawnOptions effective = options;
    if (stdin_text) effective.pipe_stdin = true;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();

    auto spawned = spawn(effective);
    HALVIX_TRY(spawned);
    Child child = std::move(*spawned);

    // A pidfd turns the child's end into a poll() event; without one (old
    // kernels) the loop looks again every few milliseconds.
    const OwnedFd pidfd(open_pidfd(child.pid()));
    constexpr int kFallbackTickMs = 10;

    const std::string input = stdin_text.value_or(std::string());
    std::size_t written = 0;
    if (input.empty()) child.close_stdin();
    set_nonblocking(child.stdin_fd());
    set_nonblocking(child.stdout_fd());
    set_nonblocking(child.stderr_fd());

    RunResult result;
    bool exited = false;
    std::optional<Clock::time_point> output_cut_at;  // set when the child ends, with a grace
    char buffer[65536];

    // One read per wake-up, so a child that never stops writing cannot keep the
    // loop from noticing its deadline.
    auto drain = [&](int fd, std::string& sink, bool is_stdout) {
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            const std::size_t room = max_output_bytes > sink.size() ? max_output_bytes - sink.size() : 0;
            sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file or a read error: this stream is finished.
        if (is_stdout) {
            child.close_stdout();
        } else {
            child.close_stderr();
        }
    };

    for (;;) {
        if (!exited && !pidfd.valid()) exited = has_exited_unreaped(child.pid());
        // Input is for the child alone; once it has ended nobody is owed the rest.
        if (exited) child.close_stdin();
        if (exited && child.stdout_fd() < 0 && child.stderr_fd() < 0) break;
        if (exited && grace_after_exit && !output_cut_at) output_cut_at = Clock::now() + *grace_after_exit;
        if (output_cut_at && Clock::now() >= *output_cut_at) {
            // Descendants still hold the output: stop reading it and end them. The child is
            // not reaped yet, so its group id is still its own.
            child.kill();
            child.close_stdout();
            child.close_stderr();
            break;
        }

        int wait_ms = -1;
        if (timeout) {
            const auto now = Clock::now();
            if (now >= deadline) {
                // Kill the child (its whole group when it leads one; it is not
                // reaped yet, so the group id is still its own), stop reading
                // output that a surviving grandchild may keep open, and collect it.
                child.kill();
                child.close_stdin();
                child.close_stdout();
                child.close_stderr();
                auto code = child.wait();
                HALVIX_TRY(code);
                result.exit_code = *code;
                result.timed_out = true;
                return result;
            }
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
        }
        if (!exited && !pidfd.valid()) wait_ms = wait_ms < 0 ? kFallbackTickMs : std::min(wait_ms, kFallbackTickMs);
        if (output_cut_at) {
            const auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(*output_cut_at - Clock::now()).count();
            const int cut_ms = static_cast<int>(std::clamp<long long>(remaining, 0, INT_MAX));
            wait_ms = wait_ms < 0 ? cut_ms : std::min(wait_ms, cut_ms);
        }

        pollfd fds[4];
        nfds_t count = 0;
        int stdin_slot = -1, stdout_slot = -1, stderr_slot = -1, pid_slot = -1;
        if (child.stdin_fd() >= 0) {
            stdin_slot = static_cast<int>(count);
            fds[count++] = pollfd{child.stdin_fd(), POLLOUT, 0};
        }
        if (child.stdout_fd() >= 0) {
            stdout_slot = static_cast<int>(count);
            fds[count++] = pollfd{child.stdout_fd(), POLLIN, 0};
        }
        if (child.stderr_fd() >= 0) {
            stderr_slot = static_cast<int>(count);
            fds[count++] = pollfd{child.stderr_fd(), POLLIN, 0};
        }
        if (!exited && pidfd.valid()) {
            pid_slot = static_cast<int>(count);
            fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
        }

        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("failed to wait for the child process: {}", errno_text(errno)));
        }
        if (ready == 0) continue;

        if (stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
            if ((fds[stdin_slot].revents & POLLOUT) != 0) {
                const std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
                ssize_t n = pipe_io::write_without_sigpipe(child.stdin_fd(), input.data() + written, chunk);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size()) child.close_stdin();
                } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
                    child.close_stdin();  // EPIPE: the reader is gone
                }
            } else {
                child.close_stdin();  // POLLERR / POLLHUP
            }
        }
        if (stdout_slot >= 0 && fds[stdout_slot].revents != 0) drain(child.stdout_fd(), result.stdout_text, true);
        if (stderr_slot >= 0 && fds[stderr_slot].revents != 0) drain(child.stderr_fd(), result.stderr_text, false);
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
    }

    auto code = child.wait();
    HALVIX_TRY(code);
    result.exit_code = *code;
    return result;
}

std::string signal_name(int signal_number) {
    const char* abbreviation = ::sigabbrev_np(signal_number);
    if (abbreviation == nullptr) return fmt::format("signal {}", signal_number);
    return fmt::format("SIG{}", abbreviation);
}

pid_t current_pid() { return ::getpid(); }

void kill_group(pid_t leader) {
    if (leader > 0) (void)::kill(-leader, SIGKILL);
}

void ignore_sigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace halvix::platform::process

namespace halvix::platform::process {

void end_with_parent(int signal_number) { (void)::prctl(PR_SET_PDEATHSIG, signal_number); }

void end_process_now(int code) {
    (void)std::fflush(nullptr);
    ::_exit(code);
}

}  // namespace halvix::platform::process
