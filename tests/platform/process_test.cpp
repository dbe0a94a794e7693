/*
 * Exercises the process layer through its two entry points: run, which starts a child, feeds it
 * optional input and gathers its output under an optional deadline and size limit, and spawn,
 * which returns a Child whose descriptors, waiting, signalling and exit watch the tests drive
 * directly. A child ended by a signal is expected to report 128 plus the signal number, both from
 * run and from Child::wait. The helpers read /proc to find live processes by a command-line token,
 * list a process's open descriptors and parse signal masks, so the tests can check what a child
 * really inherited. ScopedSigpipe saves the SIGPIPE disposition and puts it back at scope end, so
 * a test that changes it does not affect later tests.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pipe_io.hpp"
#include "support/read_file.hpp"
#include "support/scoped_temp_dir.hpp"

namespace process = halvix::platform::process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvix::test_support::ScopedEnv;

namespace {

// Passes the whole script as one argument after -c, so the shell does the parsing and redirection,
// not run; every other option keeps its default.
process::SpawnOptions shell(std::string script) {
    process::SpawnOptions options;
    options.executable = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

// Membership is all the callers check, so order and duplicates are dropped; a last line without a
// trailing newline is still collected by getline.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// A value unlikely to appear on any other process's command line.
std::string unique_sleep_seconds() {
    // rd() % 800000 lies in 0..799999, and adding 100000 keeps the fraction at six digits; for
    // example rd() = 1234567 gives 434567 + 100000 = 534567 and the token "30.534567".
    std::random_device rd;
    return "30." + std::to_string(100000 + rd() % 800000);
}

// Live (not zombie) processes whose command line contains `token`.
std::vector<pid_t> live_processes_with(const std::string& token) {
    std::vector<pid_t> found;
    std::error_code ec;
    // The error_code overload turns an unreadable /proc into an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit entries are process directories; names such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end while it is read: its files then read as empty.
        const std::string args = halvix::test_support::read_file(entry.path() / "cmdline");
        if (args.find(token) == std::string::npos) continue;
        const std::string stat_file = halvix::test_support::read_file(entry.path() / "stat");
        const std::string stat_line = stat_file.substr(0, stat_file.find('\n'));
        // The command name inside the parentheses may itself contain ')' and spaces, so the last
        // ')' is searched for: in "12 (a) b) S 1", the state 'S' sits two characters after the
        // final ')'.
        const auto close_paren = stat_line.rfind(')');
        // A stat file read as empty, or cut off after the name, leaves no state character and the
        // entry is skipped.
        if (close_paren == std::string::npos || close_paren + 2 >= stat_line.size()) continue;
        const char state = stat_line[close_paren + 2];
        // A killed child stays a zombie until its parent reaps it, so Z and X entries count as
        // gone.
        if (state == 'Z' || state == 'X') continue;
        // The name is known to be all digits here, so stol cannot throw on it.
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// SIGKILL is asynchronous: give the killed processes time to disappear. The
// limit only guards against a hang; it is not a speed requirement.
bool gone_eventually(const std::string& token) {
    // The steady clock keeps the limit immune to wall-clock changes; with 20 ms between checks,
    // the limit allows about 500 scans.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < limit) {
        if (live_processes_with(token).empty()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// If the process has already ended, the fd directory cannot be opened and the result is empty; a
// link that vanishes between listing and reading is skipped.
std::set<std::string> fd_targets(pid_t pid) {
    std::set<std::string> targets;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        std::error_code link_error;
        auto target = fs::read_symlink(entry.path(), link_error);
        if (!link_error) targets.insert(target.string());
    }
    return targets;
}

// Produces the text that /proc fd links show for a pipe, so a descriptor held here can be matched
// against another process's fd targets; both ends of one pipe share an inode and give the same
// name.
std::string pipe_name(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// The hexadecimal signal mask of a /proc/<pid>/status line such as "SigIgn:".
unsigned long long status_mask(const std::string& status, const std::string& key) {
    // rfind with position 0 is a prefix test, and stoull in base 16 skips the tab after the key:
    // "SigIgn:\t0000000000001000" gives 0x1000.
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
    }
    // Records a non-fatal failure and returns 0, so the caller's comparison still runs.
    ADD_FAILURE() << key << " missing";
    return 0;
}

// Signal n occupies bit n-1 of the /proc masks: SIGPIPE (13) gives 0x1000, SIGUSR1 (10) gives
// 0x200.
unsigned long long bit(int signal_number) { return 1ULL << (signal_number - 1); }

// Installs a SIGPIPE handler with no flags and an empty mask, keeps the previous action in
// previous_, and restores it exactly once on destruction; copying is deleted so no second restore
// can happen.
class ScopedSigpipe {
public:
    explicit ScopedSigpipe(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, &previous_);
    }
    ~ScopedSigpipe() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    ScopedSigpipe(const ScopedSigpipe&) = delete;
    ScopedSigpipe& operator=(const ScopedSigpipe&) = delete;

private:
    struct sigaction previous_ {};
};

}  // namespace

TEST(ProcessRun, CapturesOutputAndExitCodes) {
    struct Case {
        const char* name;
        process::SpawnOptions options;
        std::string stdout_text;
        std::string stderr_text;
        int exit_code;
    };
    process::SpawnOptions echo;
    echo.executable = "/bin/echo";
    // The arguments reach echo verbatim: "$HOME" and the quotes are printed literally, and "b c"
    // stays one argument with its space.
    echo.args = {"a", "b c", "$HOME", "'quoted'"};
    // Signal cases expect 128 + signal: SIGTERM (15) gives 143 and SIGKILL (9) gives 137; "$$" is
    // the shell's own pid, so the shell kills itself. The binary case builds its expected string
    // with an explicit length of 3, because a plain literal would stop at the NUL.
    const std::vector<Case> cases = {
        {"both streams", shell("printf hello; printf oops >&2"), "hello", "oops", 0},
        {"exit status", shell("printf partial; exit 7"), "partial", "", 7},
        {"arguments are not interpreted", echo, "a b c $HOME 'quoted'\n", "", 0},
        {"terminated by SIGTERM", shell("kill -TERM $$"), "", "", 128 + SIGTERM},
        {"terminated by SIGKILL", shell("kill -KILL $$"), "", "", 128 + SIGKILL},
        {"binary output", shell("printf 'a\\000b'"), std::string("a\0b", 3), "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = process::run(c.options, 10s);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->stdout_text, c.stdout_text);
        EXPECT_EQ(result->stderr_text, c.stderr_text);
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_FALSE(result->timed_out);
    }
}

TEST(ProcessRun, StreamsNotPipedGoToDevNull) {
    // With no input given, stdin is expected to be /dev/null; stderr is unpiped here, so the
    // second readlink's output vanishes and stderr_text stays empty, while cat gets end of input
    // at once and the run ends without waiting on its deadline.
    auto options = shell("readlink /proc/self/fd/0; readlink /proc/self/fd/2 >&2; cat");
    options.pipe_stderr = false;
    auto result = process::run(options, 10s);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stdout_text, "/dev/null\n");  // and cat saw end of input at once
    EXPECT_EQ(result->stderr_text, "");
    EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessRun, LargeInputRoundTripsWithoutDeadlock) {
    // A megabyte plus 17 bytes is far beyond a pipe's buffer, so input and output must move at the
    // same time; the fixed seed 42 makes the bytes repeatable, including NUL and 0xff.
    std::string payload(1024 * 1024 + 17, '\0');
    std::mt19937 random(42);
    for (auto& ch : payload) ch = static_cast<char>(random() & 0xff);

    process::SpawnOptions cat;
    cat.executable = "/bin/cat";
    // The second child fills its error pipe before it reads any input: the
    // parent has to drain while it writes.
    auto noisy = shell("head -c 1048576 /dev/zero >&2; cat");
    for (const auto& options : {cat, noisy}) {
        auto result = process::run(options, 60s, payload);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, 0);
        EXPECT_FALSE(result->timed_out);
        // A plain == comparison keeps a mismatch from printing a megabyte of data; only the size
        // is reported.
        EXPECT_TRUE(result->stdout_text == payload) << "stdout size " << result->stdout_text.size();
    }
}

TEST(ProcessRun, InputNotReadByTheChildDoesNotKillTheParent) {
    // With SIGPIPE at its default action, a write to a pipe without reader
    // would end this test process.
    ScopedSigpipe default_action(SIG_DFL);
    process::SpawnOptions options;
    options.executable = "/bin/true";
    // /bin/true exits without reading, so most of the 4 MiB cannot be delivered; run must still
    // return the child's exit code instead of failing on the closed pipe.
    auto result = process::run(options, 10s, std::string(4 * 1024 * 1024, 'x'));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessRun, OutputBeyondTheLimitIsDiscardedWhileTheChildIsDrained) {
    // The fourth argument caps stored stdout at 1000 bytes; the remaining 299000 bytes are read
    // and dropped, and stderr's "done" shows the child got past its large write.
    auto result = process::run(shell("head -c 300000 /dev/zero; echo done >&2"), 10s, std::nullopt, 1000);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->stdout_text, std::string(1000, '\0'));
    EXPECT_EQ(result->stderr_text, "done\n");
    EXPECT_EQ(result->exit_code, 0);  // not killed by SIGPIPE
}

TEST(ProcessRun, EnvironmentAdditionsAndRemovals) {
    // ScopedEnv changes this process's environment for the test's length, and the child starts
    // from that environment before env_set and env_remove are applied.
    ScopedEnv inherited("HALVIX_TEST_INHERITED", "kept");
    ScopedEnv removed("HALVIX_TEST_REMOVED", "secret");
    ScopedEnv replaced("HALVIX_TEST_REPLACED", "old");
    process::SpawnOptions options;
    options.executable = "/usr/bin/env";
    options.env_set = {{"HALVIX_TEST_ADDED", "a=b c"}, {"HALVIX_TEST_REPLACED", "new"}};
    options.env_remove = {"HALVIX_TEST_REMOVED", "HALVIX_TEST_NEVER_SET"};
    auto result = process::run(options, 10s);
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto lines = lines_of(result->stdout_text);
    EXPECT_TRUE(lines.contains("HALVIX_TEST_INHERITED=kept"));
    // Only the first '=' separates name and value, so a value containing '=' and a space arrives
    // whole.
    EXPECT_TRUE(lines.contains("HALVIX_TEST_ADDED=a=b c"));
    EXPECT_TRUE(lines.contains("HALVIX_TEST_REPLACED=new"));
    EXPECT_FALSE(lines.contains("HALVIX_TEST_REPLACED=old"));
    // No line may start with the removed name; removing a name that was never set is not an error.
    for (const auto& line : lines) EXPECT_NE(line.rfind("HALVIX_TEST_REMOVED=", 0), 0u) << line;
}

// Each request must fail in spawn with a non-empty message, and run must fail as well instead of
// reporting an exit code.
TEST(ProcessSpawn, RefusesBadRequests) {
    struct Case {
        const char* name;
        process::SpawnOptions options;
    };
    process::SpawnOptions missing;
    missing.executable = "/nonexistent/halvix-test-binary";
    process::SpawnOptions relative;
    // A bare name is refused even though /bin/sh exists, so the executable must be given as an
    // absolute path.
    relative.executable = "sh";
    process::SpawnOptions bad_name = shell("true");
    bad_name.env_set = {{"A=B", "c"}};
    process::SpawnOptions empty_name = shell("true");
    empty_name.env_set = {{"", "c"}};
    // The explicit length of 8 keeps the embedded NUL, which a C argument array cannot carry.
    process::SpawnOptions nul_arg = shell(std::string("echo a\0b", 8));
    process::SpawnOptions bad_directory = shell("true");
    bad_directory.working_directory = "/nonexistent/halvix-test-folder";
    const std::vector<Case> cases = {
        {"missing executable", missing},   {"relative executable", relative},
        {"'=' in a variable name", bad_name}, {"empty variable name", empty_name},
        {"NUL in an argument", nul_arg},   {"missing working directory", bad_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = process::spawn(c.options);
        ASSERT_FALSE(child.has_value());
        EXPECT_FALSE(child.error().empty());
        EXPECT_FALSE(process::run(c.options, 10s).has_value());
    }
}

TEST(ProcessSpawn, WorkingDirectory) {
    // The pid in the folder name keeps test processes running at the same time from sharing a
    // directory.
    const fs::path folder = fs::temp_directory_path() / ("halvix-cwd-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    process::SpawnOptions options;
    options.executable = "/bin/pwd";
    options.args = {"-P"};
    options.working_directory = folder;
    auto result = process::run(options, 10s);
    ASSERT_TRUE(result.has_value()) << result.error();
    // pwd -P prints the physical path, so it is compared with the canonical form in case the
    // temporary directory is reached through a symlink.
    EXPECT_EQ(result->stdout_text, fs::canonical(folder).string() + "\n");
    fs::remove_all(folder);
}

TEST(ProcessRun, DeadlineKillsTheGroupEvenWhenAGrandchildHoldsThePipes) {
    for (bool own_group : {true, false}) {
        SCOPED_TRACE(own_group ? "own process group" : "shared process group");
        const std::string token = unique_sleep_seconds();
        // The background sleep and the foreground sleep both inherit the shell's output pipes, so
        // the pipes stay open after the shell alone is killed; the token lets the test find both
        // sleeps in /proc.
        auto options = shell("sleep " + token + " & sleep " + token);
        options.new_process_group = own_group;
        const auto started = std::chrono::steady_clock::now();
        auto result = process::run(options, 300ms);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->timed_out);
        // A deadline kill reports 137, just like a child that received SIGKILL itself.
        EXPECT_EQ(result->exit_code, 128 + SIGKILL);
        EXPECT_LT(elapsed, 10s);  // a hang guard, not a speed requirement
        // In its own group, the deadline kills every member, including the background sleep; in
        // the shared group, which is this test's own group, only the shell can be signalled.
        if (own_group) {
            EXPECT_TRUE(gone_eventually(token)) << "the background sleep survived";
        } else {
            // Only the shell was ours to kill; clean up its orphan.
            for (pid_t pid : live_processes_with(token)) ::kill(pid, SIGKILL);
        }
    }
}

TEST(ProcessRun, DeadlineAppliesAfterTheChildClosesItsOutput) {
    struct Case {
        const char* name;
        process::SpawnOptions options;
    };
    // Three ways for output to end before the process does: both streams closed by the child,
    // streams never piped, or a shell that exits while its background child holds the pipe. In
    // each, the deadline must still end the run as timed out.
    auto closed = shell("exec >&- 2>&-; exec sleep 30");
    auto not_piped = shell("exec sleep 30");
    not_piped.pipe_stdout = false;
    not_piped.pipe_stderr = false;
    // The shell ends at once but its child keeps the output pipe open.
    const std::string token = unique_sleep_seconds();
    auto orphan = shell("sleep " + token + " &");
    // A new group lets the deadline kill reach the orphaned sleep, which gone_eventually then
    // checks.
    orphan.new_process_group = true;
    for (const auto& c : std::vector<Case>{{"closed", closed}, {"not piped", not_piped}, {"orphan", orphan}}) {
        SCOPED_TRACE(c.name);
        auto result = process::run(c.options, 300ms);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->timed_out);
    }
    EXPECT_TRUE(gone_eventually(token)) << "the orphaned sleep survived";
}

TEST(ProcessRun, ChildWithoutPipesEndsNormally) {
    auto options = shell("exit 3");
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    // No deadline and no pipes: run has only the exit to wait for, and must report 3 without a
    // timeout.
    auto result = process::run(options, std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->timed_out);
}

TEST(ProcessSpawn, PipesAreNotInheritedByOtherChildren) {
    process::SpawnOptions cat;
    cat.executable = "/bin/cat";
    cat.pipe_stdin = true;
    auto first = process::spawn(cat);
    ASSERT_TRUE(first.has_value()) << first.error();
    // All three of the first child's pipes are recorded by inode, so a copy of either end in the
    // second child would be found.
    const std::set<std::string> first_pipes = {pipe_name(first->stdin_fd()), pipe_name(first->stdout_fd()),
                                               pipe_name(first->stderr_fd())};

    process::SpawnOptions sleeper;
    sleeper.executable = "/bin/sleep";
    sleeper.args = {"30"};
    sleeper.pipe_stdin = true;
    auto second = process::spawn(sleeper);
    ASSERT_TRUE(second.has_value()) << second.error();
    const auto inherited = fd_targets(second->pid());
    // An empty list would mean /proc could not be read, which would make the checks below pass
    // vacuously.
    ASSERT_FALSE(inherited.empty());
    for (const auto& name : first_pipes) ASSERT_FALSE(inherited.contains(name)) << name;
    // The second child's own standard streams are its pipes.
    EXPECT_TRUE(inherited.contains(pipe_name(second->stdin_fd())));

    // The first child sees end of input although the second one is still running.
    first->close_stdin();
    auto code = first->wait();
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, 0);
    second->kill();
    // The killed sleeper reports 128 + SIGKILL.
    EXPECT_EQ(second->wait().value_or(-1), 128 + SIGKILL);
}

TEST(ProcessSpawn, ProcessGroup) {
    for (bool own_group : {true, false}) {
        process::SpawnOptions options;
        options.executable = "/bin/sleep";
        options.args = {"30"};
        options.new_process_group = own_group;
        auto child = process::spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error();
        // With its own group, the child leads it and its group id equals its pid; otherwise it
        // joins the test's group.
        EXPECT_EQ(::getpgid(child->pid()), own_group ? child->pid() : ::getpgrp());
    }  // the destructor kills and reaps
}

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsAndNoMask) {
    // After ignore_sigpipe, this process ignores SIGPIPE, and the query confirms it; without a
    // reset, an exec'd child would inherit that ignored state.
    process::ignore_sigpipe();
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);

    // Remembers the ignored state left by ignore_sigpipe and puts it back at the end of the test.
    ScopedSigpipe restore(SIG_IGN);
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // The block affects only this thread, which is also the one that spawns; a blocked SIGUSR1 and
    // an ignored SIGUSR2 both survive exec unless spawn resets them.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_usr2 {};
    ::sigaction(SIGUSR2, &ignore, &previous_usr2);

    process::SpawnOptions options;
    options.executable = "/bin/cat";
    // In cat, /proc/self is cat itself, so the output holds the child's own signal state.
    options.args = {"/proc/self/status"};
    auto result = process::run(options, 10s);

    ::sigaction(SIGUSR2, &previous_usr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(result.has_value()) << result.error();
    // SIGPIPE and SIGUSR2 must not be ignored, and nothing may be blocked at all.
    EXPECT_EQ(status_mask(result->stdout_text, "SigIgn:") & (bit(SIGPIPE) | bit(SIGUSR2)), 0u);
    EXPECT_EQ(status_mask(result->stdout_text, "SigBlk:"), 0u);
}

TEST(ProcessChild, WaitKillAndTryWait) {
    process::SpawnOptions options;
    options.executable = "/bin/sleep";
    options.args = {"30"};
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    // The outer expected reports an error in the call; the inner optional stays empty while the
    // child runs.
    auto running = child->try_wait();
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_FALSE(running->has_value());
    EXPECT_FALSE(child->reaped());

    child->kill();
    EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);
    EXPECT_TRUE(child->reaped());
    // Reaped: the exit code is remembered and no signal is sent any more.
    EXPECT_EQ(child->wait().value_or(-1), 128 + SIGKILL);
    auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->value_or(-1), 128 + SIGKILL);
    // After reaping, the pid may already belong to another process, so signal sends nothing and
    // returns false, and kill does nothing.
    EXPECT_FALSE(child->signal(0));
    child->kill();
}

// The watch wakes another thread when the child ends, leaves the child to be
// reaped by its owner, and stays ended once it has been reaped.
TEST(ProcessChild, ExitWatchWakesAnotherThreadWithoutReaping) {
    // The shell blocks in read until its stdin is closed, which gives the test control over when
    // it exits; it exits 7 whatever read returns.
    auto options = shell("read line; exit 7");
    options.pipe_stdin = true;
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    auto watch = child->exit_watch();
    ASSERT_TRUE(watch.has_value()) << watch.error();
    EXPECT_FALSE(watch->ended());

    std::atomic<bool> woken{false};
    // The waiter blocks in watch->wait on another thread; join makes its result visible before the
    // checks below.
    std::jthread waiter([&] {
        EXPECT_TRUE(watch->wait().has_value());
        woken = true;
    });
    child->close_stdin();  // the child reads the end of its input and exits
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_TRUE(watch->ended());
    EXPECT_FALSE(child->reaped()) << "the watch never reaps";
    // The exit code is still available, so the watch left the zombie for the owner's wait.
    EXPECT_EQ(child->wait().value_or(-1), 7);
    EXPECT_TRUE(watch->ended());
    EXPECT_TRUE(watch->wait().has_value());

    // Reaped: there is nothing left to watch.
    EXPECT_FALSE(child->exit_watch().has_value());
    // A known number yields its symbolic name, and an unknown number yields "signal " followed by
    // the number.
    EXPECT_EQ(process::signal_name(SIGKILL), "SIGKILL");
    EXPECT_EQ(process::signal_name(12345), "signal 12345");
}

TEST(ProcessChild, NoSignalAfterTheChildWasReaped) {
    for (bool own_group : {true, false}) {
        auto options = shell("exit 5");
        options.new_process_group = own_group;
        auto child = process::spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error();
        // Until reaped, the pid cannot be reused, so signal 0 reaches the child whether it is
        // still running or already a zombie; both group settings are checked.
        EXPECT_TRUE(child->signal(0));  // alive or a zombie: its pid is still its own
        EXPECT_EQ(child->wait().value_or(-1), 5);
        EXPECT_FALSE(child->signal(0));
        EXPECT_FALSE(child->signal(SIGKILL));
        child->kill();
        // The kill after reaping changes nothing; wait still returns the recorded 5.
        EXPECT_EQ(child->wait().value_or(-1), 5);
    }
}

TEST(ProcessChild, HandsOutItsDescriptorsOnce) {
    auto options = shell("cat; exit 4");
    options.pipe_stdin = true;
    auto child = process::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Ownership of the pipe ends moves to the caller as OwnedFd; afterwards the Child reports -1
    // for them and a second release yields an invalid descriptor.
    halvix::platform::pipe_io::OwnedFd in = child->release_stdin();
    halvix::platform::pipe_io::OwnedFd out = child->release_stdout();
    ASSERT_TRUE(in.valid());
    ASSERT_TRUE(out.valid());
    EXPECT_EQ(child->stdin_fd(), -1);
    EXPECT_EQ(child->stdout_fd(), -1);
    EXPECT_FALSE(child->release_stdin().valid()) << "handed out once";
    ASSERT_TRUE(halvix::platform::pipe_io::write_all_waiting(in.get(), "ping"));
    // Closing the write end gives cat end of input, so it echoes "ping" and the shell exits 4.
    in.reset();  // the child sees the end of its input
    std::string got;
    char buffer[64];
    for (;;) {
        // Reads until end of file (0) or an error (empty result), collecting everything cat wrote.
        auto n = halvix::platform::pipe_io::read_some(out.get(), buffer, sizeof buffer);
        if (!n || *n == 0) break;
        got.append(buffer, *n);
    }
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(child->wait().value_or(-1), 4);
}

TEST(ProcessChild, MoveTransfersOwnership) {
    process::SpawnOptions options;
    options.executable = "/bin/sleep";
    options.args = {"30"};
    auto spawned = process::spawn(options);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    const pid_t pid = spawned->pid();
    // Moving leaves the source holding pid -1, so only one object still owns the child and will
    // kill and reap it.
    process::Child moved = std::move(*spawned);
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(spawned->pid(), -1);  // NOLINT(bugprone-use-after-move)
    process::Child target;
    // Move assignment into a default-constructed Child transfers the pid the same way.
    target = std::move(moved);
    EXPECT_EQ(target.pid(), pid);
    target.kill();
    EXPECT_EQ(target.wait().value_or(-1), 128 + SIGKILL);
}
