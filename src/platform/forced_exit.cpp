#include "platform/forced_exit.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace halvix::platform::forced_exit {
namespace {

std::atomic<bool> g_armed{false};

// The ids in /proc/self/task/<tid>/children of every thread of this process.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return found;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
        std::FILE* file = std::fopen(path.c_str(), "re");
        if (file == nullptr) continue;
        long pid = 0;
        while (std::fscanf(file, "%ld", &pid) == 1) {
            if (pid > 0) found.push_back(static_cast<pid_t>(pid));
        }
        std::fclose(file);
    }
    ::closedir(tasks);
    return found;
}

}  // namespace

void end_now(int code) {
    for (const pid_t child : children()) {
        if (::getpgid(child) == child) (void)::kill(-child, SIGKILL);
        (void)::kill(child, SIGKILL);
    }
    ::_exit(code);
}

void arm(std::chrono::milliseconds after, int code) {
    if (g_armed.exchange(true)) return;
    try {
        std::thread([after, code] {
            std::this_thread::sleep_for(after);
            static constexpr char kLine[] = "the exit did not finish in time: the process ends now\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
            end_now(code);
        }).detach();
    } catch (const std::exception&) {
        // Without a thread to wait on, nothing can be cut short later: end now.
        end_now(code);
    }
}

bool armed() { return g_armed.load(); }

}  // namespace halvix::platform::forced_exit
