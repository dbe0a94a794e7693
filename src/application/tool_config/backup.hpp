#pragma once
// Backups and atomic private writes of the AI tools' user configuration files.
//
// Every change to a tool file goes through write_with_backup: the previous file is
// copied to "<P>.bak.<%Y%m%d-%H%M%S local time>" (mode 0600; only the five newest
// backups of P are kept) and the new text is written to a private temporary file
// "<P>.tmp.<pid>.<random hex>" beside P, flushed to stable storage, and renamed
// over P. The backup copy is made the same way (a temporary, flushed, then renamed),
// so that neither a backup nor P is ever seen half written; temporaries that a
// killed run left behind are removed the next time P is written. Errors come back
// as user-facing text (write_error).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/time.hpp"
#include "platform/files.hpp"

namespace halvix::application::tool_config::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kPermissionDenied = "設定ファイルへの書き込み権限がありません";
inline constexpr std::size_t kKeptBackups = 5;

// The one place where file-system errors become user-facing text: a permission
// error (EACCES, EPERM) gives kPermissionDenied, any other error its own description.
std::string write_error(const std::error_code& error);

// A file opened for writing, closed when it goes.
using PrivateFile = platform::files::WritableFile;

// Creates a new file exclusively (fails if anything exists at the path), write-only,
// with mode 0600 set explicitly (independent of the umask).
std::expected<PrivateFile, std::string> open_private(const fs::path& path);

// The backup name for P at the given time: P + ".bak." + local "%Y%m%d-%H%M%S".
fs::path backup_path_for(const fs::path& path, common::time::SystemTime at);

// Copies P to a new backup (replacing one of the same second) and prunes old ones.
std::expected<fs::path, std::string> backup(const fs::path& path,
                                            const common::time::Clock& clock = common::time::system_clock());

// Keeps the five backups of P with the greatest names (newest first by the stamp
// format; every entry named "<file name of P>.bak.*" counts) and deletes the rest
// as files. Errors are ignored.
void cleanup_backups(const fs::path& path);

// Writes the text to a private temporary file beside P and renames it over P. The
// result keeps the owner permission bits of the file it replaces (mode & 0700, a
// symbolic link followed), or 0600 for a new file. A symbolic link at P is
// replaced by the regular file. P is untouched unless the rename succeeds.
std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view text);

// Creates P's folder if needed, backs up an existing P, then writes atomically.
// Returns the backup path, or none when P did not exist.
std::expected<std::optional<fs::path>, std::string> write_with_backup(
    const fs::path& path, std::string_view text, const common::time::Clock& clock = common::time::system_clock());

}  // namespace halvix::application::tool_config::backup
