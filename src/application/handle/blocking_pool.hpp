#pragma once
// The blocking pool: a set of threads for work that blocks (file-system scans,
// database reads under the lock, native dialogs, the administrator prompt), so
// that the main thread and the application's tasks never wait on it
// themselves. A caller hands over one job and waits for its result.
//
// Threads are started on demand up to a limit and kept until shutdown; jobs
// beyond the limit wait in order. A job that throws, or one still queued when
// the pool shuts down, ends with a failure text instead of a result.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvix::application::handle {

inline constexpr std::string_view kBlockingTaskCancelled = "background task was cancelled";
// Followed by the exception's text.
inline constexpr std::string_view kBlockingTaskFailed = "background task failed: ";

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 64);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Shuts down (shutdown()).
    ~BlockingPool();

    // Runs `job` on a pool thread and waits for it. Its result, or the failure
    // text: kBlockingTaskFailed and the exception's text when it threw,
    // kBlockingTaskCancelled when the pool shut down before it ran. Must not be
    // called from a job of the same pool that waits for a full pool.
    template <class F>
    auto run(F&& job) -> std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>;

    // Refuses new jobs, cancels the queued ones and waits for the running ones.
    void shutdown();

    // Threads started so far.
    [[nodiscard]] std::size_t threads() const;

    static std::string failure_text(std::exception_ptr error);

private:
    struct Job {
        std::move_only_function<void()> run;
        std::move_only_function<void()> cancel;
    };

    bool submit(Job job);
    void work();

    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::vector<std::jthread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

template <class F>
auto BlockingPool::run(F&& job) -> std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    using Result = std::expected<R, std::string>;
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    const bool accepted = submit(Job{
        .run =
            [promise, fn = std::forward<F>(job)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        promise->set_value(Result{});
                    } else {
                        promise->set_value(Result(fn()));
                    }
                } catch (...) {
                    promise->set_value(std::unexpected(failure_text(std::current_exception())));
                }
            },
        .cancel = [promise] { promise->set_value(std::unexpected(std::string(kBlockingTaskCancelled))); },
    });
    if (!accepted) return std::unexpected(std::string(kBlockingTaskCancelled));
    return future.get();
}

}  // namespace halvix::application::handle
