#pragma once
// The background work of the desktop application, for start-up: the MCP HTTP
// child and its stop at exit, the PII-policy, session, audit and device-sync
// schedulers, the watch for the machine waking, tool-search warm-ups, the
// device sync after a sign-in, and the tray's refresh after each device sync.
#include "lib/startup.hpp"

namespace halvix::lib::startup {

// Fills `env.hooks` with the real operations and chains the registration of
// the HTTP sidecar's state into `env.complete_handle`.
void use_application_background(Environment& env);

}  // namespace halvix::lib::startup
