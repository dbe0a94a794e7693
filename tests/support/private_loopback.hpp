#pragma once
// A loopback of the test's own, for tests that bind one of the application's
// fixed ports while other programs on the machine may hold it.

namespace halvix::test_support {

// When it may (as root), moves the calling thread into a network namespace of
// its own whose loopback is up; threads and processes it starts afterwards
// share it. Call it before the test starts any thread or process. False when
// the test keeps the machine's loopback.
bool take_private_loopback();

// A port of 127.0.0.1 that nothing holds at the moment (the system's choice),
// for a child that must be told its port; 0 when none could be had.
unsigned short free_loopback_port();

}  // namespace halvix::test_support
