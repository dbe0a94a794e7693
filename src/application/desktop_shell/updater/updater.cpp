/*
 * Implements the self-updater: check fetches the release feed over https and keeps an offer only
 * if it is strictly newer than the running version; download streams the archive into a fresh
 * staging folder beside the installed tree while feeding it to a minisign verifier; install
 * verifies the stored archive again, unpacks it, checks the executable and swaps the unpacked tree
 * in. The signing key is parsed once when the Updater is built and every operation refuses to run
 * without it. Once install passes its path checks, the staging folder is removed whatever the
 * outcome.
 */
#include "application/desktop_shell/updater/updater.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "application/desktop_shell/updater/version.hpp"
#include "common/crash_points.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
#include "platform/updater/archive.hpp"
#include "platform/updater/tree.hpp"

namespace halvix::application::desktop_shell::updater {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace minisign = platform::crypto::minisign;

namespace {

constexpr std::string_view kNoKey = "the updater has no signing key";
constexpr std::string_view kArchiveName = "release.tar.gz";
constexpr std::string_view kTreeName = "tree";

// Only ASCII space, tab, CR and LF count as blank; other whitespace is kept.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool is_https(std::string_view url) {
    if (url.size() < 8) return false;
    std::string scheme(url.substr(0, 8));
    for (auto& c : scheme) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return scheme == "https://";
}

// Settings headers are added first, then the per-call extras.
http::Request make_request(const std::string& url, const http::Headers& base, const http::Headers& extra) {
    http::Request request;
    request.url = url;
    for (const auto& header : base.entries()) request.headers.add(header.name, header.value);
    for (const auto& header : extra.entries()) request.headers.add(header.name, header.value);
    return request;
}

// A missing key, a null and a non-string value all give none, so a numeric "version" reads as no
// version.
std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Needs an object with a string version and a platforms object keyed by target, whose entry has a
// url and a non-empty signature. The url's scheme is not checked here; download refuses a
// non-https one later.
std::expected<Update, std::string> parse_feed(std::string_view body, const std::string& target) {
    auto json = common::json::parse(body);
    if (!json || !json->is_object()) {
        return std::unexpected("the release feed is not a JSON object");
    }
    const auto version = optional_text(*json, "version");
    if (!version) {
        return std::unexpected("the release feed has no version");
    }
    const auto platforms = json->find("platforms");
    if (platforms == json->end() || !platforms->is_object()) {
        return std::unexpected("the release feed lists no platforms");
    }
    const auto entry = platforms->find(target);
    if (entry == platforms->end() || !entry->is_object()) {
        return std::unexpected(fmt::format("the release feed has no release for {}", target));
    }
    Update update;
    update.version = *version;
    update.date = optional_text(*json, "pub_date");
    update.notes = optional_text(*json, "notes");
    auto url = optional_text(*entry, "url");
    auto signature = optional_text(*entry, "signature");
    if (!url || !signature || signature->empty()) {
        return std::unexpected(fmt::format("the release feed's entry for {} lacks its url or signature", target));
    }
    update.url = std::move(*url);
    update.signature = std::move(*signature);
    return update;
}

}  // namespace

std::string default_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

bool key_present(std::string_view public_key) { return !trim(public_key).empty(); }

// A blank key stores the kNoKey error instead of attempting a parse; key() hands that stored error
// to every operation.
Updater::Updater(UpdaterSettings settings)
    : settings_(std::move(settings)),
      key_(key_present(settings_.public_key) ? minisign::parse_public_key(settings_.public_key)
                                             : std::unexpected(std::string(kNoKey))) {}

std::expected<const minisign::PublicKey*, std::string> Updater::key() const {
    HALVIX_TRY(key_);
    return &*key_;
}

// Strictly greater is required: offering the running version again or an older one fails, and so
// does either version failing to parse, each with its own text.
std::expected<void, std::string> Updater::check_newer(std::string_view version) const {
    const auto running = parse_version(settings_.current_version);
    if (!running) {
        return std::unexpected(fmt::format("the running version is {}", running.error()));
    }
    const auto offered = parse_version(version);
    if (!offered) {
        return std::unexpected(fmt::format("the offered version is {}", offered.error()));
    }
    if (compare(*offered, *running) != std::strong_ordering::greater) {
        return std::unexpected("the offered version is not newer than the running one");
    }
    return {};
}

std::expected<std::optional<Update>, std::string> Updater::check(const http::Headers& extra_headers) const {
    HALVIX_TRY(key());
    if (!is_https(settings_.feed_url)) {
        return std::unexpected("the release feed's address is not https");
    }
    auto request = make_request(settings_.feed_url, settings_.headers, extra_headers);
    request.timeout = settings_.feed_timeout;
    request.max_reply_bytes = settings_.max_feed_bytes;
    auto reply = http::send(request);
    if (!reply) {
        return std::unexpected(fmt::format("the release feed could not be fetched: {}", reply.error().message));
    }
    if (reply->status == 204) {
        return std::optional<Update>{};
    }
    if (!reply->is_success()) {
        return std::unexpected(fmt::format("the release feed answered {}", http::status_text(reply->status)));
    }
    auto update = parse_feed(reply->body, settings_.target);
    HALVIX_TRY(update);
    // Checked on its own so a malformed offered version is an error, while check_newer failing
    // below, for an older or equal release or an unparseable running version, gives no update
    // instead.
    if (!parse_version(update->version)) {
        return std::unexpected("the release feed's version is not a semantic version");
    }
    if (!check_newer(update->version)) {
        return std::optional<Update>{};
    }
    return std::optional<Update>(std::move(*update));
}

std::expected<DownloadedUpdate, std::string> Updater::download(const Update& update, const ProgressCallback& progress,
                                                               const http::Headers& extra_headers) const {
    // The checks of check are repeated, since the Update handed in is not tied to an earlier check
    // call.
    auto k = key();
    HALVIX_TRY(k);
    HALVIX_TRY(check_newer(update.version));
    if (!is_https(update.url)) {
        return std::unexpected("the release archive's address is not https");
    }
    // A signature that cannot be read is refused, as any other, once the
    // archive has come.
    auto verifier = minisign::StreamVerifier::start(**k, update.signature);
    const fs::path& tree = settings_.installed_tree;
    if (!tree.is_absolute()) {
        return std::unexpected("the updater's installation paths are not usable");
    }
    // What an earlier install left, before this one makes its own.
    (void)platform::updater::remove_leftover_staging(tree);
    auto staging = platform::updater::StagingFolder::create(tree);
    HALVIX_TRY(staging);
    DownloadedUpdate downloaded;
    downloaded.version = update.version;
    downloaded.staging = std::make_shared<platform::updater::StagingFolder>(std::move(*staging));
    // The archive file is created only if it does not exist yet, readable and writable by the
    // owner only (0600).
    auto file = platform::files::WritableFile::create_new(downloaded.archive(), 0600);
    if (!file) {
        return std::unexpected(fmt::format("cannot store the release archive: {}", file.error().message));
    }

    auto request = make_request(update.url, settings_.headers, extra_headers);
    request.timeout = settings_.download_timeout;
    request.max_reply_bytes = settings_.max_archive_bytes;

    std::optional<std::uint16_t> refused_status;
    std::optional<std::string> write_error;
    http::BodySink sink;
    // A status outside 200..299 is recorded and the body refused by returning false; the recorded
    // status is reported below rather than whatever error the aborted transfer gives.
    sink.on_head = [&](std::uint16_t status, const http::Headers& headers) {
        if (status < 200 || status > 299) {
            refused_status = status;
            return false;
        }
        DownloadEvent started;
        started.kind = DownloadEvent::Kind::Started;
        // Accepted only as a non-empty run of decimal digits; the guard stops before value * 10 +
        // 9 could wrap. Example: "1024" gives 1024, while "12a", "" or " 5" leave content_length
        // unset and the download continues.
        if (auto length = headers.get("Content-Length")) {
            std::uint64_t value = 0;
            bool digits = !length->empty();
            for (const char c : *length) {
                if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits) started.content_length = value;
        }
        if (progress) progress(started);
        return true;
    };
    // A chunk is fed to the verifier only after it was written, so the verifier sees exactly the
    // bytes on disk; a failed write keeps its message and stops the transfer.
    sink.on_chunk = [&](std::string_view chunk) {
        if (auto written = file->write_all(chunk); !written) {
            write_error = written.error().message;
            return false;
        }
        if (verifier) verifier->update(chunk);
        if (progress) progress(DownloadEvent{DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
        return true;
    };
    auto reply = http::send(request, http::default_options(), sink);
    // The sink's recorded reasons are checked before the reply, so the caller sees the refused
    // status or the write error rather than the abort it caused.
    if (refused_status) {
        return std::unexpected(fmt::format("the release archive answered {}", http::status_text(*refused_status)));
    }
    if (write_error) {
        return std::unexpected(fmt::format("cannot store the release archive: {}", *write_error));
    }
    if (!reply) {
        return std::unexpected(fmt::format("the release archive could not be downloaded: {}", reply.error().message));
    }
    if (auto closed = file->close(); !closed) {
        return std::unexpected(fmt::format("cannot store the release archive: {}", closed.error().message));
    }
    // Finished is reported before the signature is checked: it means the bytes arrived, not that
    // they were accepted.
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});
    if (!verifier) {
        return std::unexpected(fmt::format("the release archive was refused: {}", verifier.error()));
    }
    if (auto verified = verifier->finish(); !verified) {
        return std::unexpected(fmt::format("the release archive was refused: {}", verified.error()));
    }
    return downloaded;
}

fs::path DownloadedUpdate::archive() const {
    // Empty when there is no staging folder, as in a default-constructed DownloadedUpdate.
    return staging ? staging->path() / std::string(kArchiveName) : fs::path();
}

std::size_t Updater::remove_leftovers(std::stop_token stop) const {
    // A relative tree is never searched; zero removals are reported.
    if (!settings_.installed_tree.is_absolute()) return 0;
    return platform::updater::remove_leftover_staging(settings_.installed_tree, std::move(stop));
}

fs::path Updater::installed_executable() const { return settings_.installed_tree / settings_.executable; }

std::expected<void, std::string> Updater::install(const Update& update, const DownloadedUpdate& downloaded,
                                                  const std::function<void()>& in_place) const {
    auto k = key();
    HALVIX_TRY(k);
    // The stored archive must belong to the release being installed, and that release must still
    // be newer than the running one.
    if (downloaded.version != update.version) {
        return std::unexpected("the downloaded archive belongs to another release");
    }
    HALVIX_TRY(check_newer(update.version));
    const fs::path& tree = settings_.installed_tree;
    const fs::path& executable = settings_.executable;
    // staged / executable must stay inside the unpacked tree. Example: Contents/MacOS/halvix
    // passes, while ../halvix, /usr/bin/halvix and an empty path fail.
    if (!tree.is_absolute() || executable.empty() || executable.is_absolute() ||
        std::any_of(executable.begin(), executable.end(), [](const fs::path& part) { return part == ".."; })) {
        return std::unexpected("the updater's installation paths are not usable");
    }
    // The staging folder must be a sibling of the installed tree; a download made for another tree
    // location is refused here, before Drop exists, so the staging folder is left in place.
    if (!downloaded.staging || downloaded.staging->path().parent_path() != tree.parent_path()) {
        return std::unexpected("the downloaded archive is not beside the installed application");
    }
    // An install uses the download up, whatever its end: the staging folder
    // (the archive, the tree unpacked, after the swap the old tree) goes.
    struct Drop {
        platform::updater::StagingFolder& staging;
        ~Drop() { staging.remove(); }
    } drop{*downloaded.staging};
    // Checked again, from the file as it is now, and unpacked from the same
    // descriptor: what is unpacked is what was checked.
    auto archive = platform::updater::ArchiveFile::open(downloaded.archive());
    HALVIX_TRY(archive);
    auto verifier = minisign::StreamVerifier::start(**k, update.signature);
    if (!verifier) {
        return std::unexpected(fmt::format("the release archive was refused: {}", verifier.error()));
    }
    HALVIX_TRY(archive->read_all([&](std::string_view piece) { verifier->update(piece); }));
    if (auto verified = verifier->finish(); !verified) {
        return std::unexpected(fmt::format("the release archive was refused: {}", verified.error()));
    }
    auto made = downloaded.staging->make_folder(kTreeName);
    HALVIX_TRY(made);
    const fs::path& staged = *made;
    if (auto unpacked = archive->unpack_tar_gz(staged); !unpacked) {
        return std::unexpected(fmt::format("the release archive was refused: {}", unpacked.error()));
    }
    // The unpacked tree must hold the configured executable as an executable file; otherwise the
    // swap never runs and the old tree stays.
    if (!platform::updater::is_executable_file(staged / executable)) {
        return std::unexpected(fmt::format("the release archive holds no executable \"{}\"", executable.string()));
    }
    common::crash_points::reached("update.unpacked");
    // The old tree ends in the staging folder, which goes with the download.
    HALVIX_TRY(platform::updater::swap_in(staged, tree, in_place));
    return {};
}

std::expected<void, std::string> Updater::download_and_install(const Update& update, const ProgressCallback& progress,
                                                               const http::Headers& extra_headers) const {
    // Download and install get the same Update, so the version match in install holds; install is
    // called without an in_place callback.
    auto downloaded = download(update, progress, extra_headers);
    HALVIX_TRY(downloaded);
    return install(update, *downloaded);
}

std::expected<void, std::string> Updater::restart(const std::vector<std::string>& args) const {
    // Runs the executable at installed_tree / executable, which after a swap is the new release's
    // binary.
    return platform::updater::exec_replace(installed_executable(), args);
}

}  // namespace halvix::application::desktop_shell::updater
