#pragma once
// Runs a piece of a test in a forked child under another user id. The suite runs
// as root in CI, where permission checks never fail; dropping to an unprivileged
// user makes "permission denied" paths reachable.
#include <sys/types.h>

#include <functional>

namespace halvix::test {

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

// True when this process may switch to another user (it runs as root).
bool can_drop_privileges();

// Forks; the child drops supplementary groups, then sets gid and uid, runs `body`
// and exits with its result (0-124). Returns that exit status, 125 when the
// switch failed, or -1 when the child did not exit normally. `body` must not use
// GoogleTest assertions: report through the return value.
int run_as_user(uid_t uid, gid_t gid, const std::function<int()>& body);

}  // namespace halvix::test
