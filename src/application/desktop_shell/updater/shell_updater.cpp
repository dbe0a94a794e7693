/*
 * Adapts the self-updater to the shell's UpdaterService: check and download convert between the
 * service's UpdateInfo and the updater's Update, download keeps the resulting DownloadedUpdate
 * under a mutex, and install takes it back only for the same version. A build without a signing
 * key gets no service, and one whose executable sits outside an application folder gets a service
 * whose every call fails with the folder error. On construction a background thread clears staging
 * folders that earlier installs left behind.
 */
#include "application/desktop_shell/updater/shell_updater.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/try.hpp"

namespace halvix::application::desktop_shell::updater {

namespace {

// The current version is not part of Update, so it comes from the updater's settings; to_update
// below drops it again and copies the rest field by field.
handle::UpdateInfo to_info(const Update& update, const std::string& current_version) {
    return handle::UpdateInfo{.version = update.version,
                      .current_version = current_version,
                      .notes = update.notes,
                      .date = update.date,
                      .url = update.url,
                      .signature = update.signature};
}

Update to_update(const handle::UpdateInfo& info) {
    return Update{.version = info.version, .date = info.date, .notes = info.notes, .url = info.url, .signature = info.signature};
}

platform::http::Headers to_http(const handle::UpdaterService::Headers& headers) {
    platform::http::Headers out;
    for (const auto& [name, value] : headers) out.add(name, value);
    return out;
}

class ShellUpdater final : public handle::UpdaterService {
public:
    // What an install cut short left beside the application goes at start, off
    // the starting thread (a stop request at the end cuts it short).
    explicit ShellUpdater(UpdaterSettings settings)
        : updater_(std::move(settings)),
          leftovers_([this](const std::stop_token& stop) { (void)updater_.remove_leftovers(stop); }) {}

    std::expected<std::optional<handle::UpdateInfo>, std::string> check(const Headers& headers) override {
        auto offered = updater_.check(to_http(headers));
        HALVIX_TRY(offered);
        // No newer release, including a 204 from the feed, is a success with no info rather than
        // an error.
        if (!*offered) return std::optional<handle::UpdateInfo>{};
        return std::optional<handle::UpdateInfo>{to_info(**offered, updater_.settings().current_version)};
    }

    std::expected<void, std::string> download(const handle::UpdateInfo& update, DownloadHandler on_event) override {
        // The handler runs inside the download call, so capturing on_event by reference is enough;
        // a null handler skips the conversion. Each kind maps to the same service kind and carries
        // only the field that kind uses.
        auto downloaded = updater_.download(to_update(update), [&](const desktop_shell::updater::DownloadEvent& event) {
            if (!on_event) return;
            application::handle::DownloadEvent out;
            switch (event.kind) {
            case desktop_shell::updater::DownloadEvent::Kind::Started:
                out.kind = application::handle::DownloadEvent::Kind::Started;
                out.content_length = event.content_length;
                break;
            case desktop_shell::updater::DownloadEvent::Kind::Progress:
                out.kind = application::handle::DownloadEvent::Kind::Progress;
                out.chunk_length = event.chunk_length;
                break;
            case desktop_shell::updater::DownloadEvent::Kind::Finished:
                out.kind = application::handle::DownloadEvent::Kind::Finished;
                break;
            }
            on_event(out);
        });
        HALVIX_TRY(downloaded);
        // A new download replaces any earlier kept one, so only the last completed download can be
        // installed.
        const std::lock_guard lock(mutex_);
        downloaded_ = std::move(*downloaded);
        return {};
    }

    std::expected<void, std::string> install(const handle::UpdateInfo& update,
                                             const std::function<void()>& in_place) override {
        std::optional<DownloadedUpdate> downloaded;
        {
            const std::lock_guard lock(mutex_);
            // The kept download is cleared whatever the version, so an install for another version
            // discards it and later installs fail with the not-downloaded text until download runs
            // again. Moving it out under the lock also means two concurrent installs never get the
            // same download.
            if (downloaded_ && downloaded_->version == update.version) downloaded = std::move(downloaded_);
            downloaded_.reset();
        }
        if (!downloaded) return std::unexpected(std::string("the update has not been downloaded"));
        return updater_.install(to_update(update), *downloaded, in_place);
    }

private:
    Updater updater_;
    std::mutex mutex_;
    // Guarded by mutex_; set by download, taken by install.
    std::optional<DownloadedUpdate> downloaded_;
    std::jthread leftovers_;  // last: it uses the members above
};

// An updater that cannot install anything here: every call fails with the reason.
class UnavailableUpdater final : public handle::UpdaterService {
public:
    explicit UnavailableUpdater(std::string reason) : reason_(std::move(reason)) {}
    std::expected<std::optional<handle::UpdateInfo>, std::string> check(const Headers&) override {
        return std::unexpected(reason_);
    }
    std::expected<void, std::string> download(const handle::UpdateInfo&, DownloadHandler) override {
        return std::unexpected(reason_);
    }
    std::expected<void, std::string> install(const handle::UpdateInfo&, const std::function<void()>&) override {
        return std::unexpected(reason_);
    }

private:
    std::string reason_;
};

}  // namespace

// Walks three parents up and requires the names MacOS then Contents. Example:
// /Contents/MacOS/halvix gives the folder / whose filename is empty, so it fails, as does any
// relative path.
std::expected<std::filesystem::path, std::string> application_folder(const std::filesystem::path& executable) {
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path folder = contents.parent_path();
    if (!executable.is_absolute() || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        folder.filename().empty()) {
        return std::unexpected(std::string("the application does not run from an application folder"));
    }
    return folder;
}

std::shared_ptr<handle::UpdaterService> make_shell_updater(UpdaterSettings settings) {
    if (!key_present(settings.public_key)) return nullptr;
    return std::make_shared<ShellUpdater>(std::move(settings));
}

std::shared_ptr<handle::UpdaterService> make_shell_updater(const handle::app_config::AppConfig& config,
                                                   const std::filesystem::path& executable) {
    // The key is checked before the folder, so a keyless build returns null even when it runs from
    // outside an application folder.
    if (!key_present(config.updater.public_key)) return nullptr;
    auto folder = application_folder(executable);
    if (!folder) return std::make_shared<UnavailableUpdater>(folder.error());
    UpdaterSettings settings;
    settings.public_key = config.updater.public_key;
    settings.feed_url = config.updater.feed;
    // Sent as a base header on every feed and archive request, as product name, a slash, then
    // version.
    settings.headers.add("User-Agent", std::string(config.product_name) + "/" + std::string(config.version));
    settings.current_version = std::string(config.version);
    settings.installed_tree = *folder;
    // Kept relative to the folder, e.g. Contents/MacOS/halvix; install refuses it unless it is
    // relative and free of .. parts.
    settings.executable = executable.lexically_relative(*folder);
    return make_shell_updater(std::move(settings));
}

}  // namespace halvix::application::desktop_shell::updater
