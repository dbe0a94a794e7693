/*
 * Keeps a queue of jobs and runs them one at a time on the thread that calls run(), until quit().
 * Once run() returns, the queue is closed. Every job still queued and every later post is then
 * called with false on the thread that refused it, and wait_ended() callers are woken.
 */
#include "application/desktop_shell/window_process/job_loop.hpp"

namespace halvix::application::desktop_shell::window_process {

void JobLoop::post(Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(job));
            queued_.notify_one();
            return;
        }
    }
    // The job is called after the lock is released, so a refused job can post again without
    // deadlocking on the mutex.
    job(false);
}

void JobLoop::post_first(Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_front(std::move(job));
            queued_.notify_one();
            return;
        }
    }
    job(false);
}

int JobLoop::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return quitting_ || !jobs_.empty(); });
            // quitting_ is checked before the queue, so jobs still waiting when quit() arrives are
            // refused rather than run.
            if (quitting_) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(true);
    }
    std::deque<Job> refused;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        refused.swap(jobs_);
    }
    ended_.notify_all();
    for (Job& job : refused) job(false);
    return code_;
}

void JobLoop::quit(int code) {
    const std::lock_guard lock(mutex_);
    code_ = code;
    quitting_ = true;
    queued_.notify_one();
}

bool JobLoop::ended() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

bool JobLoop::wait_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace halvix::application::desktop_shell::window_process
