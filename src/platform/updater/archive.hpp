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
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvix::platform::updater {

// Unpacks `archive` into `destination`, an existing empty folder. On failure the
// folder may hold part of the archive; the caller removes it.
std::expected<void, std::string> unpack_tar_gz(std::string_view archive, const std::filesystem::path& destination);

}  // namespace halvix::platform::updater
