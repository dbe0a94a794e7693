#pragma once
// Where the operating system keeps this machine's identifier and names.
#include <optional>
#include <string>

namespace halvix::platform::machine_identity {

// The machine id of systemd ("/etc/machine-id", else "/var/lib/dbus/machine-id",
// both under the system root), first line trimmed of white space; none when
// neither file reads or both are empty.
std::optional<std::string> read_machine_id();

// The text of systemd's machine-info file ("/etc/machine-info" under the
// system root: KEY=VALUE lines such as PRETTY_HOSTNAME); none when it cannot
// be read or is implausibly large (over 64 KiB).
std::optional<std::string> read_machine_info();

// This machine's host name as the kernel reports it; none when it cannot be read.
std::optional<std::string> host_name();

}  // namespace halvix::platform::machine_identity
