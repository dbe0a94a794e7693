#pragma once
// Unpacking of release archives (gzip-compressed tar) into a folder of their own.
//
// Only regular files, folders, symbolic links and hard links are accepted. An
// entry is refused, and the whole unpacking fails, when its path is absolute or
// climbs with "..", when it would pass through a symbolic link, when it names a
// path already unpacked (other than a folder again), when a hard link names
// anything but a file already unpacked, or when a symbolic link is absolute or
// points outside the folder (checked on its text and again, once everything is
// unpacked, on the path it really resolves to). Set-user-id, set-group-id and
// sticky bits are dropped, and group and others never get write access.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pipe_io.hpp"

namespace halvix::platform::updater {

// Unpacks `archive` into `destination`, an existing empty folder. On failure the
// folder may hold part of the archive; the caller removes it.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination);

// A release archive in a file, open once: its bytes are read piece by piece
// (to check them) and then unpacked from the same descriptor, so what is
// unpacked is what was checked, and the archive is never in memory as a whole.
class ArchiveFile {
public:
    // Opens a regular file (not a link) for reading.
    static std::expected<ArchiveFile, std::string> open(const std::filesystem::path& path);

    // Hands every byte of the file, from its start, to `piece` in pieces of at most 1 MiB.
    std::expected<void, std::string> read_all(const std::function<void(std::string_view piece)>& piece) const;
    // Unpacks the file, as unpack_tar_gz does its bytes.
    std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& destination) const;

private:
    explicit ArchiveFile(pipe_io::OwnedFd fd) : fd_(std::move(fd)) {}
    pipe_io::OwnedFd fd_;
};

}  // namespace halvix::platform::updater
