#pragma once
// A loopback of the test's own, for tests that bind one of the application's
// fixed ports while other programs on the machine may hold it.

#include <optional>
#include <string>

namespace halvix::test_support {

// When it may (as root), moves the calling thread into a network namespace of
// its own whose loopback is up; threads and processes it starts afterwards
// share it. Call it before the test starts any thread or process. False when
// the test keeps the machine's loopback. HALVIX_TEST_REFUSE_NETWORK_NAMESPACE=1
// makes it keep it, as where the namespace is refused.
bool take_private_loopback();

// For a test of one of the application's fixed ports: takes a loopback of
// its own (take_private_loopback), or else keeps the machine's where the test
// holds the port's resource lock. A test registered without the lock
// (tests/CMakeLists.txt sets HALVIX_TEST_PORT_UNLOCKED=1 where, at configure
// time, a namespace could be made) runs beside the other tests of the port:
// on the machine's loopback it could bind the port while another holds it,
// or reach another's sidecar there. Empty when the test may go on; otherwise
// why it cannot, for it to skip with.
std::optional<std::string> loopback_for_port_test();

// A port of 127.0.0.1 that nothing holds at the moment (the system's choice),
// for a child that must be told its port; 0 when none could be had.
unsigned short free_loopback_port();

}  // namespace halvix::test_support
