/*
 * Gives the calling thread a network namespace of its own with its loopback up, so that a test can
 * bind the application's fixed port without meeting other tests. It also finds a free loopback
 * port. private_loopback does the work and says why it could not, and the public functions decide
 * what such a refusal means.
 */
#include "support/private_loopback.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace halvix::test_support {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

// Empty once the calling thread is in a network namespace of its own whose
// loopback is up; otherwise why not.
std::optional<std::string> private_loopback() {
    // Checked first, so the variable forces the shared loopback even when running as root.
    if (set("HALVIX_TEST_REFUSE_NETWORK_NAMESPACE")) return "refused by HALVIX_TEST_REFUSE_NETWORK_NAMESPACE=1";
    if (::geteuid() != 0) return "not root";
    // The new namespace's loopback starts down, so it has to be brought up below.
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("a socket to bring its loopback up: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read and written back with IFF_UP added, which keeps the others. The write
    // happens only if the read succeeded.
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    // errno is saved before close can change it.
    const int error = errno;
    ::close(s);
    if (!up) return std::string("its loopback is not up: ") + std::strerror(error);
    return std::nullopt;
}

}  // namespace

bool take_private_loopback() {
    return !private_loopback().has_value();
}

std::optional<std::string> loopback_for_port_test() {
    const auto refused = private_loopback();
    // With HALVIX_TEST_PORT_UNLOCKED=1 a refusal becomes a reason for the caller. Otherwise it
    // only warns on stderr and lets the test go on on the shared loopback.
    if (!refused) return std::nullopt;
    if (set("HALVIX_TEST_PORT_UNLOCKED")) {
        return "no loopback of its own (" + *refused +
               "), and registered without the lock of the application's port: on the machine's loopback it "
               "would bind the port beside the other tests of it";
    }
    std::fprintf(stderr, "the machine's loopback is shared (%s): the application's port must be free\n",
                 refused->c_str());
    return std::nullopt;
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so the port is free only until something else takes it. The result is 0
// on any failure.
unsigned short free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    unsigned short port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(s);
    return port;
}

}  // namespace halvix::test_support
