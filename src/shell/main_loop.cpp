/*
 * Jobs posted from any thread collect in a locked queue, and the first post into an empty queue
 * schedules one GLib idle source that drains the whole batch on the main thread. drain clears the
 * source id, so the next post schedules a fresh source. When run() returns, the queue is closed:
 * leftover jobs, like any posted afterwards, receive false instead of running.
 */
#include "shell/main_loop.hpp"

#include <glib.h>

namespace halvix::shell {

MainLoop::MainLoop() : main_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() {
    {
        const std::lock_guard lock(mutex_);
        if (source_ != 0) g_source_remove(source_);
        source_ = 0;
    }
    g_main_loop_unref(static_cast<GMainLoop*>(loop_));
}

void MainLoop::post(Job job) {
    {
        const std::lock_guard lock(mutex_);
        if (!closed_) {
            jobs_.push_back(std::move(job));
            if (source_ == 0) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::drain, this, nullptr);
            return;
        }
    }
    // Called outside the lock, so the refused job may itself call post or ended without
    // deadlocking.
    job(false);
}

int MainLoop::drain(void* self) {
    auto* loop = static_cast<MainLoop*>(self);
    std::deque<Job> jobs;
    {
        const std::lock_guard lock(loop->mutex_);
        jobs.swap(loop->jobs_);
        loop->source_ = 0;
    }
    for (Job& job : jobs) job(true);
    return G_SOURCE_REMOVE;
}

int MainLoop::run() {
    g_main_loop_run(static_cast<GMainLoop*>(loop_));
    std::deque<Job> refused;
    {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        refused.swap(jobs_);
        if (source_ != 0) g_source_remove(source_);
        source_ = 0;
    }
    for (Job& job : refused) job(false);
    return code_;
}

void MainLoop::quit(int code) {
    code_ = code;
    g_main_loop_quit(static_cast<GMainLoop*>(loop_));
}

bool MainLoop::ended() const {
    const std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace halvix::shell
