/*
 * Finds the os-release file under the system root and reads it whole, giving up once the text
 * passes 64 KiB.
 */
#include "platform/os_release.hpp"

#include <array>
#include <fstream>
#include <system_error>

#include "platform/paths.hpp"

namespace halvix::platform::os_release {

namespace fs = std::filesystem;

fs::path default_path() {
    fs::path etc = paths::system_path("/etc/os-release");
    std::error_code ec;
    // When existence cannot be checked (ec set), the /etc path is still returned, and read then
    // gives none if it cannot open it.
    if (fs::exists(etc, ec) || ec) return etc;
    return paths::system_path("/usr/lib/os-release");
}

std::optional<std::string> read(const fs::path& file) {
    constexpr std::size_t kMaxBytes = 64 * 1024;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer{};
    // A short last chunk fails the stream but gcount still counts its bytes, so the `|| gcount() >
    // 0` arm appends them before the loop ends.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        // Checked after each append: a 65536-byte file passes, 65537 bytes give none.
        if (text.size() > kMaxBytes) return std::nullopt;
    }
    // bad() tells a read error apart from the ordinary end of file that ends the loop.
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace halvix::platform::os_release
