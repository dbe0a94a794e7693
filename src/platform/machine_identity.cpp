/*
 * Reads this machine's identity from files resolved under the system root (so tests can move it)
 * and from the kernel: the machine id with a second file to fall back on, the raw machine-info
 * text, and the host name.
 */
#include "platform/machine_identity.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <string_view>

#include "platform/os_release.hpp"
#include "platform/paths.hpp"

namespace halvix::platform::machine_identity {

namespace {

std::optional<std::string> first_line(std::string_view absolute_path) {
    std::ifstream in(paths::system_path(absolute_path));
    std::string line;
    // A missing file, an empty file or a first line of only white space gives none, which lets
    // read_machine_id fall through to the second path.
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    const auto end = line.find_last_not_of(" \t\r\n");
    // Trims both ends: "  abc\r" gives "abc".
    return line.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> read_machine_id() {
    if (auto id = first_line("/etc/machine-id")) return id;
    return first_line("/var/lib/dbus/machine-id");
}

std::optional<std::string> read_machine_info() { return os_release::read(paths::system_path("/etc/machine-info")); }

std::optional<std::string> host_name() {
    std::array<char, 256> host{};
    // Passing one byte less than the zero-filled array keeps a terminating NUL even when the name
    // fills the space.
    if (::gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
    return std::string(host.data());
}

}  // namespace halvix::platform::machine_identity
