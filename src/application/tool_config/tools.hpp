#pragma once
// The AI tools whose user configuration files the system writes, the state each
// one ends in, the per-tool report and its JSON form, and where the tools live.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace halvix::application::tool_config {

namespace fs = std::filesystem;

// Always handled in this order (maps keyed by Tool sort in it).
enum class Tool {
    ClaudeCode,  // "claude-code", ~/.claude/settings.json
    Codex,       // "codex", ~/.codex/config.toml
    GeminiCli,   // "gemini-cli", ~/.gemini/settings.json
};

inline constexpr std::array<Tool, 3> kAllTools = {Tool::ClaudeCode, Tool::Codex, Tool::GeminiCli};

// The tool's identity everywhere it is written as text.
std::string_view to_text(Tool tool);
// Exactly the three names; any other text is an error.
std::expected<Tool, std::string> tool_from_text(std::string_view text);

// The outcome of one tool; the declaration order is the sort order.
enum class ToolState {
    Configured,                // "configured"
    Reverted,                  // "reverted"
    Overwritten,               // "overwritten"
    ExistingConfigDetected,    // "existingConfigDetected"
    WriteFailed,               // "writeFailed"
    NotDetected,               // "notDetected"
    BlockedByManagedSettings,  // "blockedByManagedSettings"
    UserEdited,                // "userEdited"
    ToolOutdated,              // "toolOutdated"
};

std::string_view to_text(ToolState state);
// States that keep a tool's row in the tray and its report in the status sent to
// the manager even when the tool is not in use: they ask the user to act.
bool needs_attention(ToolState state);
// Exactly the nine texts, case-sensitive; otherwise an unknown-variant error listing them.
std::expected<ToolState, std::string> tool_state_from_text(std::string_view text);

// One tool's outcome.
struct ToolReport {
    ToolState state = ToolState::Configured;
    std::optional<std::string> detail;            // a Japanese sentence for the user
    std::optional<std::string> foreign_endpoint;  // another telemetry destination found or overwritten
    std::string observed_at;                      // RFC 3339, UTC, "+00:00"

    bool operator==(const ToolReport&) const = default;

    // A report observed now.
    static ToolReport make(ToolState state, std::optional<std::string> detail = std::nullopt,
                           std::optional<std::string> foreign_endpoint = std::nullopt,
                           const common::time::Clock& clock = common::time::system_clock());

    // {"state", "detail"?, "foreignEndpoint"?, "observedAt"}; absent options are left out.
    [[nodiscard]] common::json::OrderedJson to_json() const;
    [[nodiscard]] std::string serialize() const;  // compact text of to_json()

    // `state` and `observedAt` are required; `detail` and `foreignEndpoint` may be
    // absent or null; unknown keys are ignored.
    static std::expected<ToolReport, std::string> from_json(const common::json::Json& value);
    // As from_json, from text; a key given twice in one object is an error.
    static std::expected<ToolReport, std::string> parse(std::string_view text);
};

// The reports of one policy application, in Tool order.
using ReportsMap = std::map<Tool, ToolReport>;

// A JSON object keyed by tool name in Tool order; an empty map is {}.
common::json::OrderedJson reports_to_json(const ReportsMap& reports);
std::string serialize_reports(const ReportsMap& reports);
std::expected<ReportsMap, std::string> reports_from_json(const common::json::Json& value);
// From text; a key given twice in one object is an error.
std::expected<ReportsMap, std::string> parse_reports(std::string_view text);

// A Gemini CLI version.
struct GeminiVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    auto operator<=>(const GeminiVersion&) const = default;
};

// Where the tools live on this machine. All paths are absolute.
struct ToolPaths {
    fs::path claude_dir;                         // ~/.claude
    fs::path claude_managed_settings;            // /Library/Application Support/ClaudeCode/managed-settings.json
    std::optional<fs::path> claude_executable;   // executable::find("claude")
    fs::path codex_dir;                          // ~/.codex
    std::optional<fs::path> codex_executable;    // executable::find("codex")
    fs::path gemini_dir;                         // ~/.gemini
    fs::path gemini_system_settings;             // $GEMINI_CLI_SYSTEM_SETTINGS_PATH or the fixed system file
    std::optional<fs::path> gemini_executable;   // executable::find("gemini")
    fs::path copilot_token_file;                 // copilot::token_file_path(), else ~/.halvix/copilot-otlp-token.json
    std::optional<GeminiVersion> gemini_version; // filled only by with_gemini_version()

    bool operator==(const ToolPaths&) const = default;

    // Builds the record for the current user. Nothing is created on disk. Fails
    // only when there is no home folder: "ホームディレクトリを取得できません".
    static std::expected<ToolPaths, std::string> detect();

    [[nodiscard]] ToolPaths clone() const { return *this; }

    // A copy with gemini_version set from the version probe of gemini_executable
    // (gemini::cached_version; may take up to 5 s), or absent without an executable.
    // Runs a child process: keep it out of locked sections.
    [[nodiscard]] ToolPaths with_gemini_version() const;

    // Whether the tool is installed and has been used:
    // claude-code / codex: the folder exists and the executable was found or the
    // folder's "projects" / "sessions" folder has an entry; gemini-cli: the
    // executable was found or its folder exists.
    [[nodiscard]] bool is_in_use(Tool tool) const;

    // The tool's user configuration file: its folder joined with the file name.
    [[nodiscard]] fs::path settings_file(Tool tool) const;
};

// True when the folder can be listed and yields at least one item; false when it is
// missing, not a folder, unreadable or empty.
bool has_entries(const fs::path& folder);

inline constexpr std::string_view kNoHomeDirectory = "ホームディレクトリを取得できません";

}  // namespace halvix::application::tool_config
