#pragma once
// Kills a child process at a marked point of a write (common/crash_points.hpp), so
// that a test can check what the next run makes of what was left.
#include <functional>
#include <string_view>

namespace halvix::test {

// How the child ended.
enum class ChildEnd { KilledAtPoint, Finished, Failed };

// Forks; the child runs `body` and is killed with SIGKILL as soon as it reaches the
// crash point named `point`. The parent waits for it. `body` must not use GoogleTest
// assertions; returning false from it counts as Failed.
ChildEnd run_until_crash_point(std::string_view point, const std::function<bool()>& body);

}  // namespace halvix::test
