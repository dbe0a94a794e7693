#pragma once
// The shell harness (tests/shell/harness) running on a private display: its
// JSON lines collected as they come, requests sent on its standard input.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/process.hpp"

namespace halvix::test_shell {

class HarnessProcess {
public:
    using Json = common::json::Json;
    using Match = std::function<bool(const Json& line)>;

    // Starts the harness on the display with the web data folder (and HOME and
    // the XDG folders below `home`) and the extra arguments.
    static std::expected<std::unique_ptr<HarnessProcess>, std::string> start(
        const std::string& display, const std::filesystem::path& home, const std::filesystem::path& web_data,
        const std::vector<std::string>& extra = {}, const std::map<std::string, std::string>& env = {});
    ~HarnessProcess();
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    // The first line not yet taken that matches, taken; none when none came in time.
    std::optional<Json> take(const Match& match, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The first line not yet taken of that kind (and, when given, command or event).
    std::optional<Json> take_kind(const std::string& kind, const std::string& name = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends {"op": op, ...} and waits for its result line.
    std::optional<Json> request(const std::string& op, Json fields = Json::object());
    // How many lines of the kind and name came so far (taken or not).
    std::size_t count(const std::string& kind, const std::string& name = {}) const;

    // Waits for the process to end; its exit code.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    // The window process the harness started last (it owns the windows on
    // the display); 0 before the harness said.
    [[nodiscard]] pid_t window_pid(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    bool signal(int number) { return child_.signal(number); }
    [[nodiscard]] std::string stderr_text() const;
    [[nodiscard]] std::string transcript() const;

private:
    HarnessProcess() = default;
    static bool matches(const Json& line, const std::string& kind, const std::string& name);

    platform::process::Child child_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Json> lines_;
    std::vector<bool> taken_;
    std::string stderr_;
    bool closed_ = false;
    std::thread out_reader_;
    std::thread err_reader_;
};

}  // namespace halvix::test_shell
