#include "application/tool_config/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"

namespace halvix::application::tool_config {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    // O_NONBLOCK so that a FIFO in the file's place cannot stall the open; only a regular file
    // (links followed) is read, since a FIFO or a device would block the read or never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        std::error_code ec(errno, std::generic_category());
        ::close(fd);
        return std::unexpected(ec);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                                          : std::errc::invalid_argument));
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string content;
    char buffer[64 * 1024];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    if (!content || !common::utf8::is_valid(*content)) return std::nullopt;
    return std::move(*content);
}

}  // namespace halvix::application::tool_config
