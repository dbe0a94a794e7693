/*
 * Handles Gemini CLI's settings and version. GeminiSettings edits a JSON document by dotted keys:
 * set checks the path before changing anything, and remove prunes objects left empty. The system
 * settings file is checked for a non-empty "telemetry" section after its comments are stripped.
 * The version is found by running the executable with --version and taking the first x.y.z piece
 * of its output. Results are cached per path and modification time, and
 * ToolPaths::with_gemini_version reads them through that cache.
 */
#include "application/tool_config/gemini.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

#include "application/tool_config/claude.hpp"
#include "application/tool_config/read_file.hpp"
#include "common/jsonc.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace halvix::application::tool_config::gemini {

using common::json::Json;

namespace {

constexpr std::string_view kOtlpEndpoint = "telemetry.otlpEndpoint";
constexpr std::string_view kOtlpHeaders = "telemetry.otlpHeaders";
constexpr std::string_view kOutfile = "telemetry.outfile";
// These keys, with the endpoint and headers keys, are passed to desired_from_allowed_keys by
// desired_values.
constexpr std::array<std::string_view, 7> kAllowedKeys = {
    "telemetry.enabled",      "telemetry.target",       "telemetry.logPrompts", "telemetry.otlpEndpoint",
    "telemetry.otlpProtocol", "telemetry.useCollector", "telemetry.otlpHeaders"};

// A version banner is a line or two; anything longer is not worth keeping.
constexpr std::size_t kMaxVersionOutput = 64 * 1024;

// The object reached through every segment but the last, or nullptr when a segment
// on the way is absent or not an object.
const Json* walk(const Json& root, const std::vector<std::string>& segments) {
    // With one segment the loop does not run and the root itself is the parent.
    const Json* node = &root;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto it = node->find(segments[i]);
        if (it == node->end() || !it->is_object()) return nullptr;
        node = &*it;
    }
    return node;
}

// The code points of the Unicode White_Space property, so banners separated by no-break or
// ideographic spaces still split.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the scalar at `text[i]` of valid UTF-8 and advances `i` past it.
char32_t next_scalar(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The lead byte gives the length, and 0x7F >> length masks its payload bits (0x1F, 0x0F,
    // 0x07). Example: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, "é".
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t value = lead & (0x7F >> length);
    // The bound stops reads at the end of a truncated sequence; i may then pass the end, which
    // ends the caller's loop.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) value = (value << 6) | (byte(i + k) & 0x3F);
    i += length;
    return value;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t i = 0;
    // Example: "gemini 0.65.0\n" splits into "gemini" and "0.65.0"; runs of white space give no
    // empty pieces.
    while (i < text.size()) {
        std::size_t at = i;
        if (is_unicode_white_space(next_scalar(text, i))) {
            if (at > start) pieces.push_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // Only ASCII digits pass, so signs and spaces are refused; a value past the 64-bit range fails
    // from_chars and gives none.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<GeminiVersion> version_of_piece(std::string_view piece) {
    while (piece.starts_with('v')) piece.remove_prefix(1);
    piece = piece.substr(0, piece.find_first_of("-+"));
    std::array<std::uint64_t, 3> parts{};
    std::size_t count = 0;
    while (true) {
        auto dot = piece.find('.');
        // Exactly three parts are required: a fourth part stops here, "1.2" fails the count check
        // after the loop, and "1..2" fails at the empty part.
        if (count == parts.size()) return std::nullopt;
        auto number = decimal(piece.substr(0, dot));
        if (!number) return std::nullopt;
        parts[count++] = *number;
        if (dot == std::string_view::npos) break;
        piece.remove_prefix(dot + 1);
    }
    if (count != parts.size()) return std::nullopt;
    return GeminiVersion{parts[0], parts[1], parts[2]};
}

// ---- The version cache ----------------------------------------------------

struct CachedVersion {
    // Both parts of the modification time must equal the current ones for the entry to be used.
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanoseconds = 0;
    GeminiVersion version;
};

struct VersionCache {
    std::mutex lock;
    std::map<std::filesystem::path, CachedVersion> entries;
};

// One per process, never emptied.
VersionCache& version_cache() {
    // A function-local static is built once even when first reached from several threads.
    static VersionCache cache;
    return cache;
}

constexpr std::chrono::milliseconds kOutputGraceAfterExit{200};

std::optional<GeminiVersion> probe(const std::filesystem::path& executable, std::chrono::milliseconds timeout) {
    platform::process::SpawnOptions options;
    options.executable = executable;
    options.args = {"--version"};
    options.pipe_stdin = false;
    options.pipe_stdout = true;
    options.pipe_stderr = false;
    // A wrapper script may leave children behind holding the output pipe: the whole
    // group goes at the deadline.
    options.new_process_group = true;
    // The executable's own folder goes before the inherited PATH, so commands it runs by name are
    // found first beside it; with PATH unset, that folder is the whole PATH.
    if (const auto folder = executable.parent_path(); !folder.empty()) {
        std::string path = folder.native();
        if (const char* inherited = std::getenv("PATH"); inherited != nullptr) {
            path += ':';
            path += inherited;
        }
        options.env_set["PATH"] = std::move(path);
    }
    // The probe ends when the process it started ends: output that descendants still hold
    // is cut off after a short grace and the group is ended.
    auto result = platform::process::run(options, timeout, std::nullopt, kMaxVersionOutput, kOutputGraceAfterExit);
    // A failure, timeout or non-zero exit gives none, and cached_version stores nothing for it, so
    // the next call probes again.
    if (!result || result->timed_out || result->exit_code != 0) return std::nullopt;
    if (!common::utf8::is_valid(result->stdout_text)) return std::nullopt;
    return parse_version_output(result->stdout_text);
}

}  // namespace

// ---- GeminiSettings -------------------------------------------------------

std::expected<GeminiSettings, std::string> GeminiSettings::parse(std::string_view text) {
    // The text is read with Claude's settings parser, and only its root JSON is kept.
    auto document = claude::ClaudeSettings::parse(text);
    HALVIX_TRY(document);
    return GeminiSettings(document->root());
}

std::optional<Json> GeminiSettings::get(std::string_view key) const {
    const auto segments = split_dotted_key(key);
    const Json* parent = walk(root_, segments);
    if (parent == nullptr) return std::nullopt;
    auto it = parent->find(segments.back());
    if (it == parent->end()) return std::nullopt;
    return *it;
}

std::expected<void, std::string> GeminiSettings::set(std::string_view key, const Json& value) {
    const auto segments = split_dotted_key(key);
    // Check the whole way first so that a refusal leaves the document unchanged.
    {
        const Json* node = &root_;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            auto it = node->find(segments[i]);
            if (it == node->end()) break;
            // Example: with "telemetry": true, setting "telemetry.enabled" is refused here before
            // anything is created. A missing segment ends the check because the second loop
            // creates it.
            if (!it->is_object()) {
                return std::unexpected(fmt::format("{} の途中にオブジェクトではない値があります", key));
            }
            node = &*it;
        }
    }
    Json* node = &root_;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto it = node->find(segments[i]);
        // Missing intermediate objects are created empty; the final key is then added or
        // overwritten.
        if (it == node->end()) it = node->emplace(segments[i], Json::object()).first;
        node = &*it;
    }
    (*node)[segments.back()] = value;
    return {};
}

bool GeminiSettings::remove(std::string_view key) {
    const auto segments = split_dotted_key(key);
    // chain[i] is the object reached through the first i segments.
    std::vector<Json*> chain{&root_};
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto it = chain.back()->find(segments[i]);
        if (it == chain.back()->end() || !it->is_object()) return false;
        chain.push_back(&*it);
    }
    // Nothing erased means no change at all, not even pruning.
    if (chain.back()->erase(segments.back()) == 0) return false;
    // Going back up, each object left empty is erased from its parent until one still has members.
    // Removing the last key under "telemetry" removes "telemetry", but the root is never erased.
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
        if (!chain[i]->empty()) break;
        chain[i - 1]->erase(segments[i - 1]);
    }
    return true;
}

std::vector<std::pair<std::string, Json>> GeminiSettings::endpoints() const {
    std::vector<std::pair<std::string, Json>> found;
    // Only present keys are listed, in this order: endpoint, target, outfile.
    for (std::string_view key : {kOtlpEndpoint, std::string_view("telemetry.target"), kOutfile}) {
        if (auto value = get(key)) found.emplace_back(std::string(key), std::move(*value));
    }
    return found;
}

void GeminiSettings::clear_conflicts(const DesiredEntries& desired) {
    // The outfile goes only when the desired entries set an endpoint without also setting an
    // outfile.
    if (desired.contains(std::string(kOtlpEndpoint)) && !desired.contains(std::string(kOutfile))) {
        remove(kOutfile);
    }
}

std::expected<std::string, std::string> GeminiSettings::render() const { return claude::render_settings(root_); }

// ---- Desired entries ------------------------------------------------------

std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, Json>& settings,
                                                         std::string_view token) {
    return desired_from_allowed_keys(settings, kAllowedKeys, kOtlpEndpoint, kOtlpHeaders, token);
}

// ---- System settings ------------------------------------------------------

std::string strip_comments(std::string_view text) { return common::jsonc::strip_comments(text); }

// Comments are stripped before parsing. A missing file, bad JSON, a non-object root, an absent or
// null "telemetry", or an empty object gives false; any other value, even false or [], counts as
// telemetry.
bool system_settings_has_telemetry(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return false;
    auto value = common::json::parse(strip_comments(*text));
    if (!value || !value->is_object()) return false;
    auto telemetry = value->find("telemetry");
    if (telemetry == value->end() || telemetry->is_null()) return false;
    if (telemetry->is_object()) return !telemetry->empty();
    return true;
}

// ---- Version --------------------------------------------------------------

std::string format_version(const GeminiVersion& version) {
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

bool is_outdated(const std::optional<GeminiVersion>& version) {
    // Only 0.x releases up to minor 64 are outdated: 0.64.9 is, 0.65.0 and 1.0.0 are not, and an
    // unknown version is not.
    return version.has_value() && version->major == 0 && version->minor <= 64;
}

std::string outdated_detail(const GeminiVersion& version) {
    return fmt::format("Gemini CLI {} は記録の設定を読めません。{} 以上に更新してください", format_version(version),
                       format_version(kMinimumVersion));
}

std::optional<GeminiVersion> parse_version_output(std::string_view output) {
    // The first piece that reads as a version wins, so "gemini 0.65.0 (build 1.2.3)" gives 0.65.0.
    for (auto piece : split_white_space(output)) {
        if (auto version = version_of_piece(piece)) return version;
    }
    return std::nullopt;
}

std::optional<GeminiVersion> cached_version(const std::filesystem::path& executable,
                                            std::chrono::milliseconds timeout) {
    // Without metadata no probe is run, so a missing executable costs no process start.
    const auto status = platform::files::metadata(executable);
    if (!status) return std::nullopt;
    const std::int64_t seconds = status->modified.seconds;
    const std::int64_t nanoseconds = status->modified.nanoseconds;

    auto& cache = version_cache();
    {
        std::lock_guard guard(cache.lock);
        auto it = cache.entries.find(executable);
        // A replaced or touched executable has a new modification time, which misses here and
        // probes again.
        if (it != cache.entries.end() && it->second.mtime_seconds == seconds &&
            it->second.mtime_nanoseconds == nanoseconds) {
            return it->second.version;
        }
    }
    // The lock is not held while the child runs.
    auto version = probe(executable, timeout);
    if (!version) return std::nullopt;
    std::lock_guard guard(cache.lock);
    // Two callers that missed together may both probe; insert_or_assign keeps whichever finishes
    // last.
    cache.entries.insert_or_assign(executable, CachedVersion{seconds, nanoseconds, *version});
    return version;
}

}  // namespace halvix::application::tool_config::gemini

namespace halvix::application::tool_config {

ToolPaths ToolPaths::with_gemini_version() const {
    ToolPaths copy = *this;
    // The copy's version is none when no Gemini executable is known; otherwise it comes from the
    // cache with the default timeout.
    copy.gemini_version =
        gemini_executable ? gemini::cached_version(*gemini_executable) : std::optional<GeminiVersion>();
    return copy;
}

}  // namespace halvix::application::tool_config
