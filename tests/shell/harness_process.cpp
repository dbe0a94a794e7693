/*
 * Starts the shell harness as a child process on a given display and talks to it over pipes. Two
 * reader threads drain its output: standard output is split into JSON lines kept in lines_, each
 * with a taken_ flag at the same index, and standard error is kept as text. Both threads write
 * under mutex_, and changed_ wakes waiters on each new line and once output closes. take and its
 * wrappers return the first untaken matching line, waiting until a deadline or the close. request
 * writes one compact JSON line to standard input, then takes the result line with the same op.
 */
#include "shell/harness_process.hpp"

#include <unistd.h>

#include <csignal>

#include "common/try.hpp"

namespace halvix::test_shell {

namespace json = common::json;

std::expected<std::unique_ptr<HarnessProcess>, std::string> HarnessProcess::start(
    const std::string& display, const std::filesystem::path& home, const std::filesystem::path& web_data,
    const std::vector<std::string>& extra, const std::map<std::string, std::string>& env) {
    std::unique_ptr<HarnessProcess> harness(new HarnessProcess());
    platform::process::SpawnOptions options;
    options.executable = HALVIX_SHELL_HARNESS;
    options.args = {"--window", HALVIX_WINDOW_EXECUTABLE, "--data", web_data.string()};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.pipe_stdin = true;
    options.env_set = {{"DISPLAY", display},
                       {"GDK_BACKEND", "x11"},
                       {"HOME", home.string()},
                       {"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"NO_AT_BRIDGE", "1"},
                       // GTK and WebKit keep what they allocate until the process ends.
                       {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
    options.env_remove = {"WAYLAND_DISPLAY", "HALVIX_TRAY"};
    // Caller variables override the defaults, and a name the caller sets is dropped from
    // env_remove, so passing HALVIX_TRAY keeps it instead of stripping it.
    for (const auto& [name, value] : env) {
        options.env_set[name] = value;
        std::erase(options.env_remove, name);
    }
    auto child = platform::process::spawn(options);
    HALVIX_TRY(child);
    harness->child_ = std::move(*child);
    // The threads hold this raw pointer; it stays valid because the destructor joins both threads
    // before the object goes.
    HarnessProcess* self = harness.get();
    // The readers own their ends of the pipes: they end when the harness does.
    const int out = harness->child_.release_stdout().release();
    const int err = harness->child_.release_stderr().release();
    harness->out_reader_ = std::thread([self, out] {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end = 0;
            // A partial line stays in pending until its newline arrives: reading `{"a":1}\n{"b"`
            // stores one line and keeps `{"b"` for the next read. Text left without a newline at
            // the close is dropped.
            while ((end = pending.find('\n')) != std::string::npos) {
                auto line = json::parse(pending.substr(0, end));
                pending.erase(0, end + 1);
                const std::lock_guard lock(self->mutex_);
                // An unparseable line is stored as {"kind":"unreadable"}, so lines_ and taken_
                // keep equal lengths and count still sees it.
                self->lines_.push_back(line ? *line : Json{{"kind", "unreadable"}});
                self->taken_.push_back(false);
                self->changed_.notify_all();
            }
        }
        ::close(out);
        // closed_ lets waiters in take and window_pid stop waiting once no more lines can come.
        const std::lock_guard lock(self->mutex_);
        self->closed_ = true;
        self->changed_.notify_all();
    });
    harness->err_reader_ = std::thread([self, err] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n <= 0) break;
            const std::lock_guard lock(self->mutex_);
            self->stderr_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(err);
    });
    return harness;
}

pid_t HarnessProcess::window_pid(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    pid_t pid = 0;
    // The predicate rescans every line each time, so pid ends as the last window_process line's
    // pid. It stays 0 if the time runs out or output closes without one.
    changed_.wait_for(lock, timeout, [&] {
        for (const Json& line : lines_) {
            if (line.value("kind", "") == "window_process") pid = line.value("pid", 0);
        }
        return pid != 0 || closed_;
    });
    return pid;
}

HarnessProcess::~HarnessProcess() {
    // The child is killed and reaped before the joins; the readers' read calls only end when the
    // pipes close.
    if (!child_.reaped()) {
        child_.kill();
        (void)child_.wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

bool HarnessProcess::matches(const Json& line, const std::string& kind, const std::string& name) {
    if (line.value("kind", std::string()) != kind) return false;
    // An empty name matches any line of the kind. Otherwise the name may equal the command, event
    // or op field.
    if (name.empty()) return true;
    return line.value("command", std::string()) == name || line.value("event", std::string()) == name ||
           line.value("op", std::string()) == name;
}

std::optional<common::json::Json> HarnessProcess::take(const Match& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && match(lines_[i])) {
                taken_[i] = true;
                return lines_[i];
            }
        }
        if (closed_) return std::nullopt;
        // Wakeups for unrelated lines loop back to rescan. The deadline is fixed once, so all the
        // waits together stay within timeout.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
}

std::optional<common::json::Json> HarnessProcess::take_kind(const std::string& kind, const std::string& name,
                                                            std::chrono::milliseconds timeout) {
    return take([&](const Json& line) { return matches(line, kind, name); }, timeout);
}

std::optional<common::json::Json> HarnessProcess::request(const std::string& op, Json fields) {
    fields["op"] = op;
    const std::string text = json::dump_compact(fields) + "\n";
    // A short or failed write returns nothing and waits for no result.
    if (::write(child_.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    // With two requests of the same op outstanding, the earlier result line is taken first.
    return take_kind("result", op);
}

std::size_t HarnessProcess::count(const std::string& kind, const std::string& name) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Json& line : lines_) n += matches(line, kind, name) ? 1 : 0;
    return n;
}

std::optional<int> HarnessProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto code = child_.try_wait();
        // An empty outer result ends the wait with nothing, and an inner value is the exit code.
        // Otherwise it polls every 20 ms until the deadline.
        if (!code) return std::nullopt;
        if (*code) return **code;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::string HarnessProcess::stderr_text() const {
    const std::lock_guard lock(mutex_);
    return stderr_;
}

std::string HarnessProcess::transcript() const {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const Json& line : lines_) text += json::dump_compact(line) + "\n";
    // Every line is listed, taken or not, then the standard error text after a separator.
    return text + "--- stderr\n" + stderr_;
}

}  // namespace halvix::test_shell
