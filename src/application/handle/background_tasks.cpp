/*
 * Runs each spawned job on its own jthread and keeps the threads in a list. A shared block holds
 * the mutex, the running count, the stopping flag and the idle condition. Threads hold that block
 * by shared pointer, so they can still report their end after the set is destroyed.
 */
#include "application/handle/background_tasks.hpp"

#include <utility>

namespace halvix::application::handle {

BackgroundTasks::BackgroundTasks() : shared_(std::make_shared<Shared>()) {}

BackgroundTasks::~BackgroundTasks() { stop_and_join(); }

bool BackgroundTasks::spawn(Job job) {
    std::lock_guard lock(shared_->mutex);
    // Once stopping is set no job starts, so the list that stop_and_join took can gain no threads
    // it would miss.
    if (shared_->stopping) return false;
    // Finished threads are joined here (at once: they have ended).
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (*it->done) {
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<bool>(false);
    ++shared_->running;
    // The shared block is captured by value so a detached thread can still lock the mutex and
    // signal idle after the set is gone.
    tasks_.push_back(Task{std::jthread([shared = shared_, done, job = std::move(job)](std::stop_token stop) mutable {
                              try {
                                  job(std::move(stop));
                              } catch (...) {
                              }
                              // The job's captures go now, before the set hears of the end.
                              job = nullptr;
                              std::lock_guard inner(shared->mutex);
                              *done = true;
                              --shared->running;
                              shared->idle.notify_all();
                          }),
                          done});
    return true;
}

void BackgroundTasks::stop_and_join() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.thread.request_stop();
    for (auto& task : tasks) {
        // Joining the calling thread would throw; this happens when a job's own thread destroys
        // the set, so that thread is detached instead.
        if (task.thread.get_id() == std::this_thread::get_id()) {
            task.thread.detach();
        } else if (task.thread.joinable()) {
            task.thread.join();
        }
    }
}

std::size_t BackgroundTasks::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

bool BackgroundTasks::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // The predicate covers spurious wake-ups; running only drops under this mutex before
    // notify_all, so no end is missed.
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->running == 0; });
}

}  // namespace halvix::application::handle
