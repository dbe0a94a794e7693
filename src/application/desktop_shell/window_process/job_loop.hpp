#pragma once
// The application's main thread while its window lives in another process:
// jobs queued from any thread run here in order until quit().
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace halvix::application::desktop_shell::window_process {

class JobLoop {
public:
    // Receives true when it runs on the main thread, false when it is refused
    // because the loop has ended (then on the thread that refused it).
    using Job = std::function<void(bool run)>;

    // The calling thread is the main thread.
    JobLoop() : main_(std::this_thread::get_id()) {}

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_; }
    void post(Job job);
    // Queues the job before every other one waiting.
    void post_first(Job job);
    // Runs the jobs until quit(); returns quit's code. Afterwards queued and
    // later jobs are refused.
    int run();
    // Ends run() once the job running now returns (main thread).
    void quit(int code);
    [[nodiscard]] bool ended() const;
    // Waits at most `timeout` for run() to have ended; whether it has.
    bool wait_ended(std::chrono::milliseconds timeout) const;

private:
    std::thread::id main_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;
    mutable std::condition_variable ended_;
    std::deque<Job> jobs_;
    bool quitting_ = false;
    bool closed_ = false;
    int code_ = 0;
};

}  // namespace halvix::application::desktop_shell::window_process
