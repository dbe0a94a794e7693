#pragma once
// The machine identifier the manager knows this machine by: 64 lower-case hex
// digits, the SHA-256 of a fixed label, the platform's machine UUID (lower-cased)
// and the user's home folder, so that it stays the same for one user on one
// machine. Computed at most once per process; an absent result is kept too.
//
// The platform UUID is macOS's IOPlatformUUID (read from ioreg's output) on a
// Mac and the systemd machine id on Linux.
#include <optional>
#include <string>
#include <string_view>

namespace halvix::application::manager_sync::machine_id {

inline constexpr std::string_view kDerivationLabel = "halvix-desktop/machine-id/v1";

// The platform UUID from the output of "ioreg -rd1 -c IOPlatformExpertDevice":
// the first line holding "\"IOPlatformUUID\"", its text between the first "=" and
// the next (or the end), trimmed, quotes stripped, trimmed again; none when there
// is no such line, no "=", or no ASCII letter or digit other than "0".
std::optional<std::string> platform_uuid_from_ioreg(std::string_view output);

// The platform UUID of this machine (the Linux machine id here), under the same
// rule of a usable value; none when there is none.
std::optional<std::string> raw_machine_id();

// SHA-256 hex of label, "\n", the trimmed UUID with ASCII letters lower-cased,
// "\n", the home folder text.
std::string hash_machine_id(std::string_view platform_uuid, std::string_view home);

// The identifier (computed on the first call, then cached for the process).
std::optional<std::string> detect();

}  // namespace halvix::application::manager_sync::machine_id
