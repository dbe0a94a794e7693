#include "application/tool_config/backup.hpp"

#include <algorithm>
#include <vector>

#include "common/crash_points.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace halvix::application::tool_config::backup {

namespace files = platform::files;

namespace {

// P rendered as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path) { return common::utf8::to_valid(path.native()); }

void remove_quietly(const fs::path& path) { (void)files::remove_file(path); }

}  // namespace

std::string write_error(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return std::string(kPermissionDenied);
    }
    return error.message();
}

// ---- Operations -----------------------------------------------------------

std::expected<PrivateFile, std::string> open_private(const fs::path& path) {
    auto file = files::WritableFile::create_new(path, 0600);
    if (!file) return std::unexpected(write_error(file.error().code));
    return std::move(*file);
}

fs::path backup_path_for(const fs::path& path, common::time::SystemTime at) {
    return fs::path(path_text(path) + ".bak." + common::time::format_local(at, "%Y%m%d-%H%M%S"));
}

std::expected<fs::path, std::string> backup(const fs::path& path, const common::time::Clock& clock) {
    const fs::path target = backup_path_for(path, clock.now());

    // The copy is made under a temporary name and renamed once it is on disk, so that a
    // crash never leaves an empty or partial file among the kept backups. The rename
    // replaces a backup of the same second.
    const fs::path temporary = files::temporary_path_for(path);
    auto copy = open_private(temporary);
    HALVIX_TRY(copy);
    auto fail = [&](const platform::IoError& error) -> std::expected<fs::path, std::string> {
        (void)copy->close();
        remove_quietly(temporary);
        return std::unexpected(write_error(error.code));
    };

    if (auto copied = files::copy_into(path, *copy); !copied) return fail(copied.error());
    if (auto synced = copy->sync(); !synced) return fail(synced.error());
    if (auto closed = copy->close(); !closed) return fail(closed.error());
    common::crash_points::reached("backup.copied");
    if (auto renamed = files::rename_path(temporary, target); !renamed) {
        remove_quietly(temporary);
        return std::unexpected(write_error(renamed.error().code));
    }
    files::sync_folder(target.parent_path());
    cleanup_backups(path);
    return target;
}

void cleanup_backups(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return;
    const std::string prefix = path_text(path.filename()) + ".bak.";

    auto listing = files::FolderListing::open(folder);
    if (!listing) return;
    std::vector<fs::path> backups;
    for (auto step = listing->next(); step.kind == files::FolderListing::Step::Kind::Name;
         step = listing->next()) {
        if (path_text(fs::path(step.name)).starts_with(prefix)) backups.push_back(folder / step.name);
    }
    // Within one folder the byte order of the names decides; the stamp format
    // makes that oldest-to-newest, so descending order puts the newest first.
    std::sort(backups.begin(), backups.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (std::size_t i = kKeptBackups; i < backups.size(); ++i) remove_quietly(backups[i]);
}

std::expected<void, std::string> atomic_write(const fs::path& path, std::string_view text) {
    const auto status = files::metadata(path);
    const unsigned final_mode = (status ? status->permission_bits : 0600) & 0700;

    // A temporary that a killed run left holds a whole settings text (tokens included):
    // it goes the next time the file is written.
    files::remove_stale_temporaries(path);
    files::ReplaceOptions options;
    options.mode = final_mode;
    options.after_sync = [] { common::crash_points::reached("atomic-write.synced"); };
    options.after_rename = [] { common::crash_points::reached("atomic-write.renamed"); };
    auto replaced = files::replace_atomically(path, text, files::temporary_path_for(path), options);
    if (!replaced) return std::unexpected(write_error(replaced.error().code));
    return {};
}

std::expected<std::optional<fs::path>, std::string> write_with_backup(const fs::path& path, std::string_view text,
                                                                      const common::time::Clock& clock) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        if (auto made = files::create_folders(folder); !made) return std::unexpected(write_error(made.error().code));
    }
    std::optional<fs::path> made;
    if (files::metadata(path)) {
        auto copy = backup(path, clock);
        HALVIX_TRY(copy);
        made = std::move(*copy);
    }
    auto written = atomic_write(path, text);
    HALVIX_TRY(written);
    return made;
}

}  // namespace halvix::application::tool_config::backup
