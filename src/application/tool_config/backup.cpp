#include "application/tool_config/backup.hpp"

#include <algorithm>
#include <vector>

#include "common/crash_points.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/durable_files.hpp"
#include "platform/file_status.hpp"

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
    if (!file) return std::unexpected(write_error(file.error()));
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
    const fs::path temporary = platform::durable_files::temporary_path_for(path);
    auto copy = open_private(temporary);
    HALVIX_TRY(copy);
    auto fail = [&](std::error_code ec) -> std::expected<fs::path, std::string> {
        (void)copy->close();
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    };

    if (auto ec = files::copy_into(path, *copy)) return fail(ec);
    if (auto ec = copy->sync()) return fail(ec);
    if (auto ec = copy->close()) return fail(ec);
    common::crash_points::reached("backup.copied");
    if (auto ec = files::rename_path(temporary, target)) {
        remove_quietly(temporary);
        return std::unexpected(write_error(ec));
    }
    platform::durable_files::sync_folder(target.parent_path());
    cleanup_backups(path);
    return target;
}

void cleanup_backups(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return;
    const std::string prefix = path_text(path.filename()) + ".bak.";

    auto listing = platform::file_status::FolderListing::open(folder);
    if (!listing) return;
    std::vector<fs::path> backups;
    for (auto step = listing->next(); step.kind == platform::file_status::FolderListing::Step::Kind::Name;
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
    const unsigned final_mode = files::permission_bits(path).value_or(0600) & 0700;

    // A temporary that a killed run left holds a whole settings text (tokens included):
    // it goes the next time the file is written.
    platform::durable_files::remove_stale_temporaries(path);
    files::ReplaceOptions options;
    options.mode = final_mode;
    options.after_sync = [] { common::crash_points::reached("atomic-write.synced"); };
    options.after_rename = [] { common::crash_points::reached("atomic-write.renamed"); };
    auto replaced = files::replace_atomically(path, text, platform::durable_files::temporary_path_for(path), options);
    if (!replaced) return std::unexpected(write_error(replaced.error().error));
    return {};
}

std::expected<std::optional<fs::path>, std::string> write_with_backup(const fs::path& path, std::string_view text,
                                                                      const common::time::Clock& clock) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
        if (auto ec = files::create_folders(folder)) return std::unexpected(write_error(ec));
    }
    std::optional<fs::path> made;
    if (files::exists(path)) {
        auto copy = backup(path, clock);
        HALVIX_TRY(copy);
        made = std::move(*copy);
    }
    auto written = atomic_write(path, text);
    HALVIX_TRY(written);
    return made;
}

}  // namespace halvix::application::tool_config::backup
