#include "platform/termination_signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>


namespace halvix::platform::termination_signals {
namespace {

std::atomic<int> g_write_fd{-1};
constexpr char kCancelled = 0;

extern "C" void on_signal(int number) {
    const int saved = errno;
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

}  // namespace

std::expected<std::unique_ptr<Watch>, std::string> Watch::install() {
    std::unique_ptr<Watch> watch(new Watch());
    auto made = pipe_io::make_pipe();
    if (!made) return std::unexpected(made.error().message);
    watch->pipe_ = std::move(*made);
    int expected = -1;
    if (!g_write_fd.compare_exchange_strong(expected, watch->pipe_.write_end.get())) {
        return std::unexpected(std::string("the termination signals are watched already"));
    }
    watch->installed_ = true;
    set_action(&on_signal);
    return watch;
}

Watch::~Watch() {
    if (!installed_) return;
    set_action(SIG_DFL);
    g_write_fd.store(-1);
}

std::optional<int> Watch::wait() {
    char byte = kCancelled;
    auto read = pipe_io::read_some(pipe_.read_end.get(), &byte, 1);
    if (!read || *read == 0 || byte == kCancelled) {
        cancel();  // later waits end at once too
        return std::nullopt;
    }
    return static_cast<int>(static_cast<unsigned char>(byte));
}

void Watch::cancel() {
    const char byte = kCancelled;
    (void)pipe_io::write_without_sigpipe(pipe_.write_end.get(), &byte, 1);
}

}  // namespace halvix::platform::termination_signals
