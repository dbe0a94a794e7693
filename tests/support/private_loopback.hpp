#pragma once
// A loopback of the test's own, for tests that bind one of the application's
// fixed ports while other programs on the machine may hold it.

namespace halvix::test_support {

// When it may (as root), moves the calling thread into a network namespace of
// its own whose loopback is up; threads and processes it starts afterwards
// share it. Call it before the test starts any thread or process. False when
// the test keeps the machine's loopback.
bool take_private_loopback();

}  // namespace halvix::test_support
