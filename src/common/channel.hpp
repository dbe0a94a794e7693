#pragma once
// An unbounded multi-producer, single-consumer channel. What was sent stays
// receivable until it is received; once every sender is gone and nothing is
// left, the receiver reports the channel as disconnected. A send to a channel
// whose receiver is gone fails (returns false) and drops the value.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

namespace halvix::common::channel {

enum class RecvError {
    Timeout,       // nothing arrived before the deadline
    Disconnected,  // every sender is gone and nothing is left
    Stopped,       // the wait's stop token was requested first
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // False (and the value dropped) when the receiver is gone.
    bool send(T value) {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        return true;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->arrived.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits until a value is there or the deadline passes. Values already queued
    // are returned even after the deadline.
    std::variant<T, RecvError> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_until(lock, deadline,
                                   [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return state_->senders == 0 ? RecvError::Disconnected : RecvError::Timeout;
    }

    std::variant<T, RecvError> receive_for(std::chrono::steady_clock::duration timeout) {
        return receive_until(std::chrono::steady_clock::now() + timeout);
    }

    // The same, ended early (Stopped) when `stop` is requested while nothing is queued.
    std::variant<T, RecvError> receive_until(std::chrono::steady_clock::time_point deadline,
                                             const std::stop_token& stop) {
        std::unique_lock lock(state_->mutex);
        state_->arrived.wait_until(lock, stop, deadline,
                                   [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        if (state_->senders == 0) return RecvError::Disconnected;
        return stop.stop_requested() ? RecvError::Stopped : RecvError::Timeout;
    }

    // Whether every sender is gone (what they sent may still be queued).
    [[nodiscard]] bool disconnected() const {
        const std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace halvix::common::channel
