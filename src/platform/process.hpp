#pragma once
// Child processes with pipes, started through posix_spawn.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/pipe_io.hpp"

namespace halvix::platform::process {

struct SpawnOptions {
    std::filesystem::path executable;       // absolute path; never searched through PATH
    std::vector<std::string> args;          // argv[1..]; argv[0] is the executable path
    std::map<std::string, std::string> env_set;   // added to / replacing the inherited environment
    std::vector<std::string> env_remove;          // removed from the inherited environment
    bool pipe_stdin = false;                // otherwise /dev/null
    bool pipe_stdout = true;                // otherwise /dev/null
    bool pipe_stderr = true;                // otherwise /dev/null
    bool new_process_group = false;         // the child leads its own process group
    std::optional<std::filesystem::path> working_directory;
    // The child writes to this process's own standard error (pipe_stderr is then ignored).
    bool inherit_stderr = false;
    // A descriptor of this process that the child receives as descriptor
    // kPassedFd (the only one it inherits besides the standard three); -1: none.
    int pass_fd = -1;
};

// The descriptor number under which a child finds SpawnOptions::pass_fd.
inline constexpr int kPassedFd = 3;

// Tells any thread when one child has ended, without reaping it. It holds a
// process descriptor of its own: it stays right after the child has been
// reaped elsewhere, and a later process given the same id is never taken for it.
class ExitWatch {
public:
    ExitWatch(ExitWatch&&) noexcept = default;
    ExitWatch& operator=(ExitWatch&&) noexcept = default;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch() = default;

    // Blocks until the child has ended (returns at once when it has already).
    std::expected<void, std::string> wait() const;
    // Whether it has ended, without blocking.
    [[nodiscard]] bool ended() const;

private:
    friend class Child;
    explicit ExitWatch(pipe_io::OwnedFd descriptor) : descriptor_(std::move(descriptor)) {}
    pipe_io::OwnedFd descriptor_;
};

// A running child. It owns the parent's ends of its pipes (close-on-exec) until
// they are handed out. The destructor kills (SIGKILL to the child, or its group
// when it leads one) and reaps a child that has not been waited for; a child
// already reaped is never signalled.
class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Parent ends of the pipes, -1 when not piped or already closed.
    [[nodiscard]] int stdin_fd() const { return stdin_.get(); }
    [[nodiscard]] int stdout_fd() const { return stdout_.get(); }
    [[nodiscard]] int stderr_fd() const { return stderr_.get(); }
    void close_stdin() { stdin_.reset(); }
    void close_stdout() { stdout_.reset(); }
    void close_stderr() { stderr_.reset(); }
    // Hands the parent's end of a pipe over to the caller (an empty descriptor
    // when there is none or it was handed out already).
    [[nodiscard]] pipe_io::OwnedFd release_stdin() { return std::move(stdin_); }
    [[nodiscard]] pipe_io::OwnedFd release_stdout() { return std::move(stdout_); }
    [[nodiscard]] pipe_io::OwnedFd release_stderr() { return std::move(stderr_); }

    // Blocks until the child ends; returns its wait status as an exit code
    // (128 + signal number for a signal), or an error text.
    std::expected<int, std::string> wait();
    // Non-blocking: the exit code when the child has ended, none while it runs.
    std::expected<std::optional<int>, std::string> try_wait();
    // SIGKILL to the child (to its group when it leads one) unless already reaped.
    void kill();
    // Any signal, with the same rules as kill(): to the group when the child leads
    // one, never after the child has been reaped. Returns false when nothing was sent.
    bool signal(int signal_number);
    [[nodiscard]] bool reaped() const { return reaped_; }
    // Once reaped: the exit code (128 + the signal number for a signal); -1 before.
    [[nodiscard]] int exit_code() const { return reaped_ ? exit_code_ : -1; }
    // A watch on this child's end for another thread; an error once the child
    // has been reaped, or where the system has no process descriptors.
    [[nodiscard]] std::expected<ExitWatch, std::string> exit_watch() const;
    // After a wait: whether the child was ended by a signal (its code is then 128 + the signal).
    [[nodiscard]] bool ended_by_signal() const { return ended_by_signal_; }

private:
    friend std::expected<Child, std::string> spawn(const SpawnOptions&);
    pid_t pid_ = -1;
    pipe_io::OwnedFd stdin_;
    pipe_io::OwnedFd stdout_;
    pipe_io::OwnedFd stderr_;
    bool group_leader_ = false;
    bool reaped_ = false;
    int exit_code_ = -1;
    bool ended_by_signal_ = false;

    void record_status(int wait_status);
    // waitpid() with `wait_flags`; none while the child runs (only with WNOHANG).
    std::expected<std::optional<int>, std::string> collect(int wait_flags);
};

std::expected<Child, std::string> spawn(const SpawnOptions& options);

struct RunResult {
    int exit_code = -1;        // 128 + signal when killed by a signal
    bool timed_out = false;    // the deadline passed and the child (group) was killed
    std::string stdout_text;
    std::string stderr_text;
};

// Runs a child to completion, writing `stdin_text` (if any) to its input and
// draining its output the whole time. When `timeout` passes, the child's process
// (group, when new_process_group is set) is killed and the result says timed_out.
// Output beyond `max_output_bytes` per stream is discarded (the child keeps being drained).
// With `grace_after_exit`, the run ends that long after the child itself ended even when
// descendants still hold its output open: the rest of the output is cut off and the
// child's group (when it leads one) is killed; the result is the child's own exit.
std::expected<RunResult, std::string> run(const SpawnOptions& options,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          std::optional<std::string> stdin_text = std::nullopt,
                                          std::size_t max_output_bytes = 16 * 1024 * 1024,
                                          std::optional<std::chrono::milliseconds> grace_after_exit = std::nullopt);

// A signal's name ("SIGKILL"), or "signal N" for a number without one.
std::string signal_name(int signal_number);

// The calling process's id.
pid_t current_pid();

// SIGKILL to the process group that `leader` leads, ignoring errors. The caller
// makes sure the leader has not been reaped yet (its group id is then still its).
void kill_group(pid_t leader);

// Ignores SIGPIPE for the whole process (writes to closed pipes return EPIPE).
void ignore_sigpipe();

// Asks the kernel to send `signal_number` to this process when the thread of
// the parent that started it ends (the parent exiting or being killed).
void end_with_parent(int signal_number);

// Ends this process at once with `code` once the standard streams are
// flushed: no destructors, no exit handlers, no library tear-down.
[[noreturn]] void end_process_now(int code);

}  // namespace halvix::platform::process
