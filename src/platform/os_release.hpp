#pragma once
// The operating system's identification file (os-release): the text the
// device description takes the system's version from.
#include <filesystem>
#include <optional>
#include <string>

namespace halvix::platform::os_release {

// "/etc/os-release" under the system root, else "/usr/lib/os-release" under it
// when the first does not exist.
std::filesystem::path default_path();

// The file's bytes; none when it cannot be read or is larger than 64 KiB.
std::optional<std::string> read(const std::filesystem::path& file = default_path());

}  // namespace halvix::platform::os_release
