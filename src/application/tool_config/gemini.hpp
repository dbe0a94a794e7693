#pragma once
// Gemini CLI: its user settings (~/.gemini/settings.json, telemetry under the
// object "telemetry"), the administrator's system settings that block writing, and
// the version probe that leaves versions older than 0.65.0 alone.
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/tool_config/config_doc.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"

namespace halvix::application::tool_config::gemini {

// The user settings: the same JSON object document as Claude Code's settings (read
// by the same reader, written by the same writer), addressed by dotted keys such as
// "telemetry.otlpEndpoint", split at every "." (no quoting; each segment names a
// member exactly).
class GeminiSettings : public ownership::ConfigDoc {
public:
    GeminiSettings() = default;  // an empty document
    // `root` must be a JSON object.
    explicit GeminiSettings(common::json::Json root) : root_(std::move(root)) {}

    // Exactly claude::ClaudeSettings::parse: plain JSON, so a file with comments
    // does not read.
    static std::expected<GeminiSettings, std::string> parse(std::string_view text);

    [[nodiscard]] std::optional<common::json::Json> get(std::string_view key) const override;
    // Creates missing objects on the way; fails with "{key} の途中にオブジェクトではない値があります"
    // when a segment on the way holds something else (document unchanged). The last
    // member is replaced whole.
    std::expected<void, std::string> set(std::string_view key, const common::json::Json& value) override;
    // Removes the member, then every object on the path left empty (innermost first,
    // stopping at the first that is not empty; the top level stays).
    bool remove(std::string_view key) override;
    // telemetry.otlpEndpoint, telemetry.target, telemetry.outfile, when present.
    [[nodiscard]] std::vector<std::pair<std::string, common::json::Json>> endpoints() const override;
    // With telemetry.otlpEndpoint desired and telemetry.outfile not, removes telemetry.outfile.
    void clear_conflicts(const DesiredEntries& desired) override;
    [[nodiscard]] std::expected<std::string, std::string> render() const override;

    [[nodiscard]] const common::json::Json& root() const { return root_; }

private:
    common::json::Json root_ = common::json::Json::object();
};

// Turns the policy's Gemini settings and the device's telemetry token into the
// entries to write. Allowed keys: telemetry.enabled, .target, .logPrompts,
// .otlpEndpoint, .otlpProtocol, .useCollector, .otlpHeaders; others are ignored.
// telemetry.otlpEndpoint must be a text that passes is_allowed_endpoint.
// telemetry.otlpHeaders is always {"Authorization": "Bearer <token>"}.
std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, common::json::Json>& settings,
                                                         std::string_view token);

// Removes // line comments (each replaced by one line feed) and /* */ block
// comments outside JSON strings; everything else is copied.
std::string strip_comments(std::string_view text);

// Whether the system settings configure telemetry: after comment removal the top
// level's "telemetry" is a non-empty object or any non-null, non-object value. Any
// problem reading the file gives false.
bool system_settings_has_telemetry(const std::filesystem::path& path);

// The oldest Gemini CLI that reads the telemetry settings the system writes.
inline constexpr GeminiVersion kMinimumVersion{0, 65, 0};
// The longest a version probe may take, reading its output included.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{5000};

// "major.minor.patch" in decimal.
std::string format_version(const GeminiVersion& version);

// True when the version is known and older than 0.65.0 (major 0, minor <= 64).
bool is_outdated(const std::optional<GeminiVersion>& version);

// The detail of a "toolOutdated" report for the version.
std::string outdated_detail(const GeminiVersion& version);

// The first white-space separated piece of `output` that reads as a version: leading
// "v"s dropped, cut at the first "-" or "+", exactly three decimal parts.
std::optional<GeminiVersion> parse_version_output(std::string_view output);

// The version of the executable, from a process-wide cache keyed by path while the
// file's modification time is unchanged; otherwise by running it with "--version"
// (standard input and error discarded, PATH led by the executable's folder). The
// whole probe is bounded by `timeout`; at the deadline the child's process group is
// killed. Failures give none and are not cached.
std::optional<GeminiVersion> cached_version(const std::filesystem::path& executable,
                                            std::chrono::milliseconds timeout = kVersionProbeTimeout);

}  // namespace halvix::application::tool_config::gemini
