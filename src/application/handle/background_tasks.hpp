#pragma once
// Detached background work of the application: each job runs on a thread of
// its own (std::jthread) and is not awaited by whoever started it. The set
// keeps the threads so that shutting down can ask every job to stop (through
// its stop token) and wait for it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace halvix::application::handle {

class BackgroundTasks {
public:
    using Job = std::move_only_function<void(std::stop_token)>;

    BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;
    // Stops and joins every job (stop_and_join).
    ~BackgroundTasks();

    // Starts `job` on a new thread and returns at once; false (job not run) once
    // the set is stopping. An exception leaving a job is swallowed.
    bool spawn(Job job);

    // Asks every job to stop, waits for all of them and refuses new ones. A job
    // that drops the last reference to the set runs this on its own thread: that
    // thread is then left to finish by itself.
    void stop_and_join();

    // Jobs not yet finished.
    [[nodiscard]] std::size_t running() const;
    // Waits until no job runs; false on time-out.
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        mutable std::condition_variable idle;
        std::size_t running = 0;
        bool stopping = false;
    };
    struct Task {
        std::jthread thread;
        std::shared_ptr<bool> done;  // guarded by Shared::mutex
    };

    std::shared_ptr<Shared> shared_;
    std::list<Task> tasks_;  // guarded by shared_->mutex
};

}  // namespace halvix::application::handle
