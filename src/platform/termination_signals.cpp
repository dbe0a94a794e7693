#include "platform/termination_signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <thread>

namespace halvix::platform::termination_signals {
namespace {

std::atomic<int> g_write_fd{-1};
std::atomic<Watch*> g_watch{nullptr};
// The first signal's number, once one came.
std::atomic<int> g_received{0};
// The code the handler ends the process with in a restart's last step; -1 before.
std::atomic<int> g_last_step_code{-1};
constexpr char kCancelled = 0;
constexpr int kExitBase = 128;

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void note(int number) {
    int none = 0;
    (void)g_received.compare_exchange_strong(none, number);
}

extern "C" void on_signal(int number) {
    const int saved = errno;
    note(number);
    // Read after the note: a last step that began before it sees the note, or
    // this sees the last step (both are sequentially consistent).
    if (const int code = g_last_step_code.load(); code >= 0) ::_exit(code);
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const char byte = static_cast<char>(number);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

void set_action(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Until a watch exists, the blocked signals are taken by a thread that ends
// the process with the signal's default action.
struct Early {
    pipe_io::Pipe stop;
    pipe_io::OwnedFd signals;
    std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopped = false;
};
std::atomic<Early*> g_early{nullptr};

void run_early(Early& early) {
    pollfd fds[2] = {{early.stop.read_end.get(), POLLIN, 0}, {early.signals.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents != 0) break;
        if (fds[1].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(early.signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int number = static_cast<int>(info.ssi_signo);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(number, &action, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(number);
        ::_exit(kExitBase + number);  // not reached: the default action ends the process
    }
    const std::lock_guard lock(early.mutex);
    early.stopped = true;
    early.stopped_changed.notify_all();
}

// The early thread stops taking signals (a watch takes them from now on).
void stop_early() {
    Early* early = g_early.exchange(nullptr);
    if (early == nullptr) return;
    const char byte = 0;
    (void)pipe_io::write_without_sigpipe(early->stop.write_end.get(), &byte, 1);
    std::unique_lock lock(early->mutex);
    early->stopped_changed.wait(lock, [&] { return early->stopped; });
    // Left allocated: the detached thread may still be returning.
}

}  // namespace

void block_for_process() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (g_early.load() != nullptr) return;
    auto* early = new Early();
    auto made = pipe_io::make_pipe();
    early->signals = pipe_io::OwnedFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!made || !early->signals.valid()) return;  // the watch takes them when it comes
    early->stop = std::move(*made);
    try {
        std::thread([early] { run_early(*early); }).detach();
    } catch (const std::exception&) {
        return;
    }
    g_early.store(early);
}

std::optional<int> received() {
    const int number = g_received.load();
    if (number == 0) return std::nullopt;
    return number;
}

bool enter_last_step(int code) {
    Watch* watch = g_watch.load();
    std::unique_lock<std::mutex> taking;
    if (watch != nullptr) {
        taking = std::unique_lock(watch->taking_);
        watch->last_step_ = true;
    }
    g_last_step_code.store(code < 0 ? 0 : code);
    if (g_received.load() != 0) {
        g_last_step_code.store(-1);
        if (watch != nullptr) watch->last_step_ = false;
        return false;
    }
    return true;
}

void leave_last_step() {
    Watch* watch = g_watch.load();
    std::unique_lock<std::mutex> taking;
    if (watch != nullptr) {
        taking = std::unique_lock(watch->taking_);
        watch->last_step_ = false;
    }
    g_last_step_code.store(-1);
}

std::expected<std::unique_ptr<Watch>, std::string> Watch::install() {
    if (g_write_fd.load() >= 0) return std::unexpected(std::string("the termination signals are watched already"));
    stop_early();
    std::unique_ptr<Watch> watch(new Watch());
    auto made = pipe_io::make_pipe();
    if (!made) return std::unexpected(made.error().message);
    watch->pipe_ = std::move(*made);
    // The signals this process blocks come here; without a signalfd they
    // still reach the handler in the threads that do not block them.
    const sigset_t set = termination_set();
    watch->signals_ = pipe_io::OwnedFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    int expected = -1;
    if (!g_write_fd.compare_exchange_strong(expected, watch->pipe_.write_end.get())) {
        return std::unexpected(std::string("the termination signals are watched already"));
    }
    g_watch.store(watch.get());
    watch->installed_ = true;
    set_action(&on_signal);
    return watch;
}

Watch::~Watch() {
    if (!installed_) return;
    set_action(SIG_DFL);
    g_write_fd.store(-1);
    g_watch.store(nullptr);
}

std::optional<int> Watch::wait() {
    for (;;) {
        bool last_step = false;
        {
            const std::lock_guard lock(taking_);
            last_step = last_step_;
        }
        pollfd fds[2] = {{pipe_.read_end.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        // In the last step the signals stay where they are; only cancel() counts.
        const nfds_t count = (signals_.valid() && !last_step) ? 2 : 1;
        const int ready = ::poll(fds, count, last_step ? 100 : -1);
        if (ready < 0 && errno != EINTR) {
            cancel();  // later waits end at once too
            return std::nullopt;
        }
        if (ready <= 0) continue;
        if (fds[0].revents != 0) {
            char byte = kCancelled;
            auto read = pipe_io::read_some(pipe_.read_end.get(), &byte, 1);
            if (!read || *read == 0 || byte == kCancelled) {
                cancel();
                return std::nullopt;
            }
            return static_cast<int>(static_cast<unsigned char>(byte));
        }
        if (count == 2 && fds[1].revents != 0) {
            const std::lock_guard lock(taking_);
            if (last_step_) continue;
            signalfd_siginfo info{};
            const ssize_t n = ::read(signals_.get(), &info, sizeof info);
            if (n != static_cast<ssize_t>(sizeof info)) continue;
            const int number = static_cast<int>(info.ssi_signo);
            note(number);
            return number;
        }
    }
}

void Watch::cancel() {
    const char byte = kCancelled;
    (void)pipe_io::write_without_sigpipe(pipe_.write_end.get(), &byte, 1);
}

}  // namespace halvix::platform::termination_signals
