#pragma once
// A name server of the test's own that reads every query and never answers
// one: a resolver asking it waits out its own time-outs (with the settings
// written here, minutes). The system's resolver configuration names it for
// the calling thread and what it starts afterwards.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvix::test_support {

class SilentNameServer {
public:
    // As root, in a network namespace of the test's own (take_private_loopback):
    // listens on 127.0.0.1, port 53, and takes a mount namespace of the calling
    // thread's own in which /etc/resolv.conf (a copy written to `folder`)
    // names it alone. An error says which step failed.
    static std::expected<std::unique_ptr<SilentNameServer>, std::string> start(const std::filesystem::path& folder);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Whether a query for `name` (a host name, compared without regard to case) came.
    [[nodiscard]] bool asked_for(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> names_asked() const;

private:
    explicit SilentNameServer(int socket) : socket_(socket) {}
    void read_queries(const std::stop_token& stop);

    int socket_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;  // guarded by mutex_
    std::jthread reader_;
};

}  // namespace halvix::test_support
