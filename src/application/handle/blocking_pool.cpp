/*
 * Manages the pool's threads and queue under one mutex. submit queues a job and starts a thread
 * only when none is idle and the limit allows; otherwise it wakes one idle thread. Each thread
 * loops in work and counts itself idle while waiting. shutdown takes the queue and the threads out
 * under the lock, then cancels the queued jobs and joins the threads outside it.
 */
#include "application/handle/blocking_pool.hpp"

#include <stdexcept>

namespace halvix::application::handle {

// A limit of zero is raised to one, so a queued job always has a thread able to run it.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::string BlockingPool::failure_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return std::string(kBlockingTaskFailed) + e.what();
    } catch (...) {
        return std::string(kBlockingTaskFailed) + "unknown error";
    }
}

bool BlockingPool::submit(Job job) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        wake_.notify_one();
    }
    return true;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // The lock is released while the job runs, so other threads can take jobs and submit can
        // queue meanwhile.
        lock.unlock();
        job.run();
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::deque<Job> cancelled;
    std::vector<std::jthread> threads;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        cancelled.swap(queue_);
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (Job& job : cancelled) job.cancel();
    for (std::jthread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();  // a job shut its own pool down
        } else {
            thread.join();
        }
    }
}

std::size_t BlockingPool::threads() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace halvix::application::handle
