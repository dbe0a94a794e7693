#pragma once
// Runs a piece of a test in a forked child under another user id. The suite runs
// as root in CI, where permission checks never fail; dropping to an unprivileged
// user makes "permission denied" paths reachable.
#include <sys/types.h>

#include <functional>
#include <string>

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

// Forks; the child switches to `uid` and `gid` as above when this process may
// (otherwise it keeps the caller's user), runs `body` and hands back the text
// it returns: "could not drop privileges" when the switch failed, "the child
// failed: ..." when `body` threw or the child could not be started. The same
// rules for `body` as for run_as_user.
std::string run_as_user_capturing(uid_t uid, gid_t gid, const std::function<std::string()>& body);

// A user id with no password-database entry (so no home folder can be found for
// it), or 0 when none is free in the range searched.
uid_t unknown_uid();

}  // namespace halvix::test
