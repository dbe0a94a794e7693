/*
 * Creates an unnamed, connected socket pair with both ends close-on-exec and owned by OwnedFd, and
 * shuts a socket down in both directions without closing it.
 */
#include "platform/socket_pair.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace halvix::platform::socket_pair {

std::expected<SocketPair, IoError> make() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(IoError::from_errno(errno));
    return SocketPair{pipe_io::OwnedFd(fds[0]), pipe_io::OwnedFd(fds[1])};
}

void shut_down(int fd) {
    if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

}  // namespace halvix::platform::socket_pair
