#pragma once
// The self-updater: checks the release feed, downloads a release archive with
// progress events, verifies its minisign signature and swaps the unpacked release
// in place of the installed application tree; restart starts the installed
// executable in place of the running process.
//
// Release feed (JSON, fetched over https with the configured headers plus those
// of the check):
//
//   {"version": "0.4.22", "notes": "...", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../halvix-0.4.22-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the archive's .minisig file>"}}}
//
// The archive is a gzip-compressed tar of the application folder's contents
// (`Contents/MacOS/halvix`, the programs beside it and everything under
// `Contents/Resources`), which replaces the installed application folder as a
// whole. A reply 204 from the feed means no
// release. Only a version greater by semantic-version order than the running one
// is offered or installed; the signature does not bind the version, so install
// checks it again.
//
// The download goes to a file in a staging folder beside the installed tree
// (".Halvix.update-<random>", the archive and then the tree unpacked from it),
// its signature checked as it arrives: the archive is never held in memory.
// The staging folder goes when the download is dropped or installed; what an
// install cut short left (a killed process) is removed by the next download
// and by remove_leftovers() at start.
//
// Fail closed: without a usable public key every operation fails and nothing is
// fetched, unpacked or installed. A signature that does not verify, an archive
// entry that leaves the tree, or any failure before the swap leaves the installed
// tree exactly as it was, and nothing beside it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/minisign.hpp"
#include "platform/http/client.hpp"
#include "platform/updater/tree.hpp"

namespace halvix::application::desktop_shell::updater {

// The feed's platform key of this build ("linux-x86_64", "linux-aarch64", ...).
std::string default_target();

// True when the compiled-in key, trimmed of white space, is not empty: the
// condition under which the updater is registered and automatic updates are on.
bool key_present(std::string_view public_key);

struct UpdaterSettings {
    // The minisign public key as compiled in: the Base64 of the two-line key file.
    // Empty (after trimming) or unreadable: every operation fails.
    std::string public_key;
    std::string feed_url;  // https
    // Sent with every feed request and archive download.
    platform::http::Headers headers;
    std::string current_version;
    std::string target = default_target();
    // The installed application folder (absolute, `.../Halvix`) and its
    // executable, relative to it.
    std::filesystem::path installed_tree;
    std::filesystem::path executable = "Contents/MacOS/halvix";
    std::chrono::milliseconds feed_timeout{30'000};
    std::chrono::milliseconds download_timeout{30 * 60'000};
    std::size_t max_feed_bytes = 1024U * 1024U;
    std::size_t max_archive_bytes = 1024U * 1024U * 1024U;
};

// What a check offers: the handle that download and install take.
struct Update {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
};

// The downloaded and verified archive: a file in a staging folder of its own
// beside the installed tree, removed (with the folder) when this goes.
struct DownloadedUpdate {
    std::string version;
    std::shared_ptr<platform::updater::StagingFolder> staging;

    [[nodiscard]] std::filesystem::path archive() const;
};

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length;  // Started: from the reply, when it gave one
    std::size_t chunk_length = 0;                 // Progress
};
using ProgressCallback = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    explicit Updater(UpdaterSettings settings);

    // The newer release the feed offers, or none.
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check(
        const platform::http::Headers& extra_headers = {}) const;
    // Downloads the release archive and verifies its signature; progress events go
    // to `progress` (which may be empty) on the calling thread.
    [[nodiscard]] std::expected<DownloadedUpdate, std::string> download(
        const Update& update, const ProgressCallback& progress, const platform::http::Headers& extra_headers = {}) const;
    // Verifies the archive file again, unpacks it beside the installed tree and
    // swaps it in. `in_place` (when given) is called once the new tree is in
    // place, before the old one is removed.
    [[nodiscard]] std::expected<void, std::string> install(const Update& update, const DownloadedUpdate& downloaded,
                                                           const std::function<void()>& in_place = {}) const;
    [[nodiscard]] std::expected<void, std::string> download_and_install(
        const Update& update, const ProgressCallback& progress, const platform::http::Headers& extra_headers = {}) const;
    // Replaces the running process with the installed tree's executable, given
    // `args` after argv[0]. Returns only on failure.
    [[nodiscard]] std::expected<void, std::string> restart(const std::vector<std::string>& args) const;

    // Removes the staging folders that interrupted installs left beside the
    // installed tree (none that a running install holds); how many went.
    std::size_t remove_leftovers(std::stop_token stop = {}) const;

    [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }
    [[nodiscard]] std::filesystem::path installed_executable() const;

private:
    [[nodiscard]] std::expected<const platform::crypto::minisign::PublicKey*, std::string> key() const;
    [[nodiscard]] std::expected<void, std::string> check_newer(std::string_view version) const;

    UpdaterSettings settings_;
    std::expected<platform::crypto::minisign::PublicKey, std::string> key_;
};

}  // namespace halvix::application::desktop_shell::updater
