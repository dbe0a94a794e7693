#include "platform/inherited_children.hpp"

#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace halvix::platform::inherited_children {
namespace {

// Whether the child has been reaped now (or is not this process's to reap).
bool reaped(pid_t pid) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: not (or no longer) a child of this process
    }
}

}  // namespace

std::vector<pid_t> current_children() {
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

Reaper::Reaper() : found_(current_children()) {
    std::vector<pid_t> running;
    for (const pid_t pid : found_) {
        if (!reaped(pid)) running.push_back(pid);
    }
    if (running.empty()) return;
    // SIGCHLD is not relied upon (its disposition is the process's, and
    // another child's end would wake it too): the few left are looked at
    // now and then, less often as time goes by.
    waiting_ = std::jthread([running = std::move(running)](std::stop_token stop) mutable {
        std::mutex mutex;
        std::condition_variable_any wake;
        auto pause = std::chrono::milliseconds(20);
        while (!running.empty()) {
            {
                std::unique_lock lock(mutex);
                if (wake.wait_for(lock, stop, pause, [] { return false; }), stop.stop_requested()) return;
            }
            std::erase_if(running, [](pid_t pid) { return reaped(pid); });
            pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        }
    });
}

}  // namespace halvix::platform::inherited_children
