#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace halvix::test_support {

namespace {

constexpr const char* kResolverConfiguration = "/etc/resolv.conf";
// The longest a resolver waits for one answer and the most times it asks
// (glibc's own upper bounds): a look-up takes minutes.
constexpr std::string_view kConfiguration = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

std::string failed(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

// The question's name of a DNS query ("" when the message is malformed).
std::string question_name(const unsigned char* message, std::size_t size) {
    std::string name;
    std::size_t at = 12;  // after the header
    while (at < size) {
        const std::size_t length = message[at++];
        if (length == 0) return name;
        if (length > 63 || at + length > size) return "";
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(message[at + i]);
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at += length;
    }
    return "";
}

}  // namespace

std::expected<std::unique_ptr<SilentNameServer>, std::string> SilentNameServer::start(
    const std::filesystem::path& folder) {
    if (::geteuid() != 0) return std::unexpected(std::string("a name server on port 53 needs root"));
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::unexpected(failed("socket"));
    // The server owns the socket from here on, so each early return below closes it through the
    // destructor.
    std::unique_ptr<SilentNameServer> server(new SilentNameServer(s));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(failed("binding 127.0.0.1:53"));
    }
    const std::filesystem::path copy = folder / "resolv.conf";
    std::ofstream(copy) << kConfiguration;
    // The bind mount comes only after unshare and after every mount is made private, so it stays
    // inside this thread's mount namespace and does not reach the rest of the machine.
    if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failed("a mount namespace"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::unexpected(failed("making the mounts private"));
    }
    if (::mount(copy.c_str(), kResolverConfiguration, nullptr, MS_BIND, nullptr) != 0) {
        return std::unexpected(failed("binding the resolver configuration"));
    }
    // The reader holds a raw pointer, and the destructor joins it before the object goes, so that
    // pointer never outlives the server.
    SilentNameServer* self = server.get();
    server->reader_ = std::jthread([self](const std::stop_token& stop) { self->read_queries(stop); });
    return server;
}

SilentNameServer::~SilentNameServer() {
    reader_ = {};  // asked to stop and joined
    ::close(socket_);
}

void SilentNameServer::read_queries(const std::stop_token& stop) {
    unsigned char buffer[4096];
    while (!stop.stop_requested()) {
        pollfd p{socket_, POLLIN, 0};
        // Waking every 100 ms lets a stop request end the loop within about that long even when no
        // query comes; a failed or empty receive is skipped.
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        // A malformed query is still recorded, as an empty name.
        std::string name = question_name(buffer, static_cast<std::size_t>(n));
        const std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
}

bool SilentNameServer::asked_for(std::string_view name) const {
    std::string wanted(name);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::lock_guard lock(mutex_);
    return std::find(names_.begin(), names_.end(), wanted) != names_.end();
}

std::vector<std::string> SilentNameServer::names_asked() const {
    const std::lock_guard lock(mutex_);
    return names_;
}

}  // namespace halvix::test_support
