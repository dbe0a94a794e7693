#pragma once
// The last resort of an exit: the process ends now, whatever its threads are
// waiting for (a keyring that never answers, a peer that stopped reading).
// Its children are killed first (each one's process group when it leads one),
// so that nothing it started outlives it.
//
// What this cuts short is safe to cut: the database commits in transactions
// and files are replaced atomically, so an abrupt end loses nothing written.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace halvix::platform::forced_exit {

// SIGKILL to every child of this process (to its group when it leads one),
// then _exit(code). Callable from any thread.
[[noreturn]] void end_now(int code);

// From the first call on, the process ends (end_now(code)) once `after` has
// passed, unless it has ended by itself before. Later calls change nothing.
void arm(std::chrono::milliseconds after, int code);

// The same for an exit that is to start the application again: once `after`
// has passed, the children are killed as by end_now() and `executable`
// replaces this process (argv[0] its path, then `args`; platform/restart.hpp,
// which passes the single-instance claim on); when it cannot be started, or
// a SIGTERM or SIGINT came meanwhile, the process ends with `code`. It counts
// as a call of arm(); called after arm(), it turns the deadline armed then
// into a restart.
void arm_restart(std::chrono::milliseconds after, const std::filesystem::path& executable,
                 const std::vector<std::string>& args, int code);

// Whether arm() or arm_restart() has been called in this process.
[[nodiscard]] bool armed();

}  // namespace halvix::platform::forced_exit
