#pragma once
// A connected pair of local stream sockets: the private channel between this
// process and one child it starts (the child inherits one end). No name, no
// listening socket: nothing else can connect to either end.
#include <expected>

#include "platform/io_error.hpp"
#include "platform/pipe_io.hpp"

namespace halvix::platform::socket_pair {

struct SocketPair {
    pipe_io::OwnedFd first;
    pipe_io::OwnedFd second;
};

// Both ends close-on-exec.
std::expected<SocketPair, IoError> make();

// Ends both directions of the socket: a read blocked on it (in any thread) sees
// the end of the stream, and the peer does too. The descriptor stays open.
void shut_down(int fd);

}  // namespace halvix::platform::socket_pair
