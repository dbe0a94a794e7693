#include "platform/opener.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/process.hpp"

namespace halvix::platform::opener {

namespace {

constexpr std::chrono::milliseconds kPollInterval(20);

// Set once by end_waits(): no launcher is waited for from then on.
std::atomic<bool> g_waits_ended{false};

}  // namespace

void end_waits() { g_waits_ended.store(true); }

LauncherOpener::LauncherOpener(fs::path launcher, std::chrono::milliseconds wait_limit)
    : launcher_(std::move(launcher)), wait_limit_(wait_limit) {}

std::expected<void, std::string> LauncherOpener::open_file(const fs::path& file) const {
    // An absolute path, so a name beginning with "-" is never read as an option.
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) return std::unexpected(ec.message());
    return launch(absolute.native());
}

std::expected<void, std::string> LauncherOpener::open_url(std::string_view url) const {
    if (url.starts_with('-')) return std::unexpected(std::string("not a URL"));
    return launch(std::string(url));
}

std::expected<void, std::string> LauncherOpener::launch(const std::string& argument) const {
    process::SpawnOptions options;
    options.executable = launcher_;
    options.args = {argument};
    options.pipe_stdout = false;
    options.pipe_stderr = false;
    auto spawned = process::spawn(options);
    HALVIX_TRY(spawned);
    process::Child child = std::move(*spawned);

    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    for (;;) {
        auto status = child.try_wait();
        HALVIX_TRY(status);
        if (*status) {
            if (**status == 0) return {};
            return std::unexpected(fmt::format("{} exited with status {}", launcher_.filename().string(), **status));
        }
        if (std::chrono::steady_clock::now() >= deadline || g_waits_ended.load()) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    // Still running (or the application is ending): the handler has been
    // started and the launcher waits for it. Let it be, and collect it when it
    // ends.
    std::thread([owned = std::move(child)]() mutable { (void)owned.wait(); }).detach();
    return {};
}

fs::path default_launcher() {
#if defined(__APPLE__)
    return "/usr/bin/open";
#else
    return "/usr/bin/xdg-open";
#endif
}

const Opener& system_opener() {
    static const LauncherOpener opener(default_launcher());
    return opener;
}

}  // namespace halvix::platform::opener
