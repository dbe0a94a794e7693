#pragma once
// The main thread's event loop and the queue through which every other thread
// reaches it. GTK and WebKit are used on the main thread only: a request made
// elsewhere is queued here and (for call) waited for. Once the loop has ended,
// queued and later requests are refused instead of waiting for ever.
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvix::shell {

inline constexpr std::string_view kLoopEnded = "the window shell has ended";

class MainLoop {
public:
    // Receives true when it runs on the main thread, false when it is refused
    // because the loop has ended (then on the thread that refused it).
    using Job = std::function<void(bool run)>;

    // The calling thread is the main thread.
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_; }

    // Queues the job (any thread); it runs when the loop is free, in order.
    void post(Job job);

    // Runs `fn` on the main thread and waits for its result: at once on the
    // main thread, queued from any other.
    template <typename T>
    std::expected<T, std::string> call(std::function<std::expected<T, std::string>()> fn) {
        if (on_main_thread()) return fn();
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto future = promise->get_future();
        post([promise, fn = std::move(fn)](bool run) {
            if (run) {
                promise->set_value(fn());
            } else {
                promise->set_value(std::unexpected(std::string(kLoopEnded)));
            }
        });
        return future.get();
    }

    // Runs the loop on the main thread until quit(); returns quit's code.
    // Afterwards every queued job is refused, and so are later ones.
    int run();
    // Ends run() with the code (main thread).
    void quit(int code);
    [[nodiscard]] bool ended() const;

private:
    static int drain(void* self);

    std::thread::id main_;
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    unsigned source_ = 0;  // the idle source that drains the queue, 0: none
    bool closed_ = false;
    void* loop_ = nullptr;  // GMainLoop
    int code_ = 0;
};

}  // namespace halvix::shell
