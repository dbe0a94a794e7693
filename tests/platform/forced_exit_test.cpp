// The exit's last resort in a process of its own (a fork of the test): once
// armed, the process ends with the given code when the time is up, however
// its threads are waiting, and its children go with it, each child's whole
// process group when it leads one.
#include "platform/forced_exit.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"

namespace halvix::platform::forced_exit {
namespace {

using namespace std::chrono_literals;

bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// A child process of the fork: `sleep` with a grandchild of its own in its
// group (when `group`), or plain `sleep`.
pid_t spawn_sleeper(bool group) {
    process::SpawnOptions options;
    options.executable = "/bin/sh";
    options.args = {"-c", group ? "sleep 300 & exec sleep 300" : "exec sleep 300"};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    options.new_process_group = group;
    auto child = process::spawn(options);
    if (!child) return -1;
    const pid_t pid = child->pid();
    // Left running (its owner never destroyed): the forced end must take it.
    new process::Child(std::move(*child));
    return pid;
}

TEST(ForcedExit, EndsTheProcessAndItsChildrensGroupsWhenTheTimeIsUp) {
    auto pipe = pipe_io::make_pipe();
    ASSERT_TRUE(pipe.has_value());
    const pid_t fork_pid = ::fork();
    ASSERT_GE(fork_pid, 0);
    if (fork_pid == 0) {
        pipe->read_end.reset();
        const pid_t leader = spawn_sleeper(true);
        const pid_t plain = spawn_sleeper(false);
        const std::string pids = std::to_string(leader) + " " + std::to_string(plain) + "\n";
        (void)pipe_io::write_all_waiting(pipe->write_end.get(), pids);
        arm(300ms, 7);
        arm(60s, 9);  // the first call counts
        // Waits for nothing that will come.
        std::this_thread::sleep_for(120s);
        ::_exit(1);
    }
    pipe->write_end.reset();
    std::string text;
    char buffer[64];
    while (text.find('\n') == std::string::npos) {
        auto got = pipe_io::read_some(pipe->read_end.get(), buffer, sizeof buffer);
        if (!got || *got == 0) break;
        text.append(buffer, *got);
    }
    pid_t leader = 0;
    pid_t plain = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &leader, &plain), 2) << text;
    ASSERT_GT(leader, 0);
    ASSERT_GT(plain, 0);

    std::optional<int> status;
    EXPECT_TRUE(test_support::eventually(
        [&] {
            int s = 0;
            if (::waitpid(fork_pid, &s, WNOHANG) == fork_pid) status = s;
            return status.has_value();
        },
        30s));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);
    // Its children were killed (orphaned, they are reaped by init, or here when
    // this process reaps orphans).
    EXPECT_TRUE(test_support::eventually([&] {
        (void)::waitpid(-1, nullptr, WNOHANG);
        return gone(leader) && gone(plain) && ::kill(-leader, 0) != 0;
    }, 10s)) << "the children and the group of the one that leads one are gone";
}

}  // namespace
}  // namespace halvix::platform::forced_exit
