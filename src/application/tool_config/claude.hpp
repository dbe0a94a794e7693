#pragma once
// Claude Code's user settings (~/.claude/settings.json): the system writes chosen
// entries of its "env" object, which Claude Code turns into the environment of its
// own process.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/tool_config/config_doc.hpp"
#include "common/json.hpp"

namespace halvix::application::tool_config::claude {

inline constexpr std::string_view kTopLevelNotObject = "settings.json のトップレベルがオブジェクトではありません";
inline constexpr std::string_view kEnvNotObject = "settings.json の env がオブジェクトではありません";

// The settings file as one JSON object (members in byte order of their keys).
// Every top-level member is kept and written back; the key operations only look
// into "env". A key is the name of one variable inside "env", never a path.
class ClaudeSettings : public ownership::ConfigDoc {
public:
    ClaudeSettings() = default;  // an empty document

    // Empty or white-space-only text gives an empty document; otherwise the text must
    // be JSON whose top level is an object. The error text is the reader's own or
    // kTopLevelNotObject.
    static std::expected<ClaudeSettings, std::string> parse(std::string_view text);

    [[nodiscard]] std::optional<common::json::Json> get(std::string_view key) const override;
    // Adds "env" when absent; fails with kEnvNotObject when "env" is not an object.
    std::expected<void, std::string> set(std::string_view key, const common::json::Json& value) override;
    // Removes env[key]; an "env" left empty is removed as well.
    bool remove(std::string_view key) override;
    // OTEL_EXPORTER_OTLP_ENDPOINT, then OTEL_EXPORTER_OTLP_LOGS_ENDPOINT, when present.
    [[nodiscard]] std::vector<std::pair<std::string, common::json::Json>> endpoints() const override;
    // Removes the endpoint and logs endpoint unless desired, and the metrics and
    // traces endpoints when they name the legacy local collector. Leaves "env" in
    // place even when it becomes empty.
    void clear_conflicts(const DesiredEntries& desired) override;
    // Pretty JSON, two-space indentation, members in key order, one final line feed.
    [[nodiscard]] std::expected<std::string, std::string> render() const override;

    [[nodiscard]] const common::json::Json& root() const { return root_; }

private:
    explicit ClaudeSettings(common::json::Json root) : root_(std::move(root)) {}
    [[nodiscard]] const common::json::Json* env() const;
    common::json::Json* env();

    common::json::Json root_ = common::json::Json::object();
};

// The text of a settings document: pretty JSON (two spaces per level, ": " after a
// key, members in key order, non-ASCII as is) and one line feed.
std::string render_settings(const common::json::Json& root);

// Turns the policy's env map and the device's telemetry token into the entries to
// write. Allowed keys: "CLAUDE_CODE_ENABLE_TELEMETRY" and "OTEL_" followed by at least
// one of A-Z, 0-9, "_"; others are ignored. A key ending in "_ENDPOINT" must hold an
// allowed endpoint, or the whole call fails. OTEL_EXPORTER_OTLP_HEADERS always
// carries "Authorization=Bearer <token>".
std::expected<DesiredConfig, std::string> desired_env(const std::map<std::string, std::string>& env,
                                                      std::string_view token);

// Whether Claude Code's administrator settings (plain JSON) set at least one
// environment variable. Any problem reading the file gives false.
bool managed_settings_has_env(const std::filesystem::path& path);

}  // namespace halvix::application::tool_config::claude
