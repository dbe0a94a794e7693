/*
 * Gives the three tools and nine states their fixed texts, turns per-tool reports to and from
 * JSON, and locates each tool's folders, executables and settings files for the current user.
 * Reports are written as ordered JSON keyed by tool text. They are read back through ObjectReader,
 * and reading from text also rejects repeated keys. ToolPaths::detect builds the path record once;
 * is_in_use and settings_file derive their answers from that record, and is_in_use also looks at
 * the folders on disk.
 */
#include "application/tool_config/tools.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/executable.hpp"
#include "application/tool_config/json_fields.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace halvix::application::tool_config {

using common::json::Json;
using common::json::OrderedJson;
using json_fields::ObjectReader;

namespace {

// Each array follows its enum's declaration order: to_text indexes by the enum value, and
// tool_state_from_text casts the index back.
constexpr std::array<std::string_view, 3> kToolTexts = {"claude-code", "codex", "gemini-cli"};
constexpr std::array<std::string_view, 9> kStateTexts = {
    "configured",  "reverted",   "overwritten", "existingConfigDetected", "writeFailed", "notDetected",
    "blockedByManagedSettings", "userEdited", "toolOutdated"};

// Both fixed paths go through platform::paths::system_path in detect. Gemini's can be replaced by
// an environment variable.
constexpr std::string_view kClaudeManagedSettings = "/Library/Application Support/ClaudeCode/managed-settings.json";
constexpr std::string_view kGeminiSystemSettings = "/Library/Application Support/GeminiCli/settings.json";

// Reads an optional text that may also be null.
std::expected<std::optional<std::string>, std::string> optional_text(const ObjectReader& reader,
                                                                     std::string_view key) {
    // Absent and null both give none. Only a non-null value that is not a string is an error, for
    // example "detail": 3.
    const Json* member = reader.find(key);
    if (member == nullptr || member->is_null()) return std::optional<std::string>();
    if (!member->is_string()) return std::unexpected(reader.wrong_type(key, *member, "a string"));
    return std::optional<std::string>(member->get<std::string>());
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    // The error_code overload keeps a failing status check from throwing, and any error counts as
    // not a folder.
    return fs::is_directory(path, ec);
}

common::json::ParseOptions strict_keys() {
    common::json::ParseOptions options;
    // Duplicate keys can be caught only while parsing text; from_json on an already parsed value
    // cannot see them.
    options.reject_duplicate_keys = true;
    return options;
}

}  // namespace

// at() throws for a value outside the table.
std::string_view to_text(Tool tool) { return kToolTexts.at(static_cast<std::size_t>(tool)); }

std::expected<Tool, std::string> tool_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kToolTexts.size(); ++i) {
        if (kToolTexts[i] == text) return kAllTools[i];
    }
    return std::unexpected(json_fields::unknown_variant(text, kToolTexts));
}

std::string_view to_text(ToolState state) { return kStateTexts.at(static_cast<std::size_t>(state)); }

bool needs_attention(ToolState state) {
    switch (state) {
        case ToolState::ExistingConfigDetected:
        case ToolState::WriteFailed:
        case ToolState::BlockedByManagedSettings:
        case ToolState::UserEdited:
        case ToolState::ToolOutdated:
            return true;
        case ToolState::Configured:
        case ToolState::Reverted:
        case ToolState::Overwritten:
        case ToolState::NotDetected:
            return false;
    }
    // Reached only for a value outside the enumerators, which then counts as not needing
    // attention.
    return false;
}

std::expected<ToolState, std::string> tool_state_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
        // The cast relies on kStateTexts following ToolState's declaration order.
        if (kStateTexts[i] == text) return static_cast<ToolState>(i);
    }
    return std::unexpected(json_fields::unknown_variant(text, kStateTexts));
}

// ---- ToolReport -----------------------------------------------------------

ToolReport ToolReport::make(ToolState state, std::optional<std::string> detail,
                            std::optional<std::string> foreign_endpoint, const common::time::Clock& clock) {
    // observed_at is stamped from the given clock when the report is made, so a fixed clock gives
    // a fixed timestamp.
    return ToolReport{state, std::move(detail), std::move(foreign_endpoint),
                      common::time::format_rfc3339(clock.now())};
}

OrderedJson ToolReport::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["state"] = std::string(to_text(state));
    // Absent options are left out instead of being written as null; from_json accepts either form.
    if (detail) out["detail"] = *detail;
    if (foreign_endpoint) out["foreignEndpoint"] = *foreign_endpoint;
    out["observedAt"] = observed_at;
    return out;
}

std::string ToolReport::serialize() const { return common::json::dump_compact(to_json()); }

std::expected<ToolReport, std::string> ToolReport::from_json(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, ""));
    ToolReport report;
    HALVIX_TRY(std::string state, reader.required_string("state"));
    // The state is read first as any string and then checked against the nine texts, so an unknown
    // state gives the unknown-variant error rather than a type error.
    HALVIX_TRY(report.state, tool_state_from_text(state));
    HALVIX_TRY(report.detail, optional_text(reader, "detail"));
    HALVIX_TRY(report.foreign_endpoint, optional_text(reader, "foreignEndpoint"));
    HALVIX_TRY(report.observed_at, reader.required_string("observedAt"));
    return report;
}

std::expected<ToolReport, std::string> ToolReport::parse(std::string_view text) {
    HALVIX_TRY(Json value, common::json::parse(text, strict_keys()));
    return from_json(value);
}

OrderedJson reports_to_json(const ReportsMap& reports) {
    OrderedJson out = OrderedJson::object();
    // A std::map visits tools in enum order and OrderedJson keeps insertion order, so the output
    // keys follow Tool order.
    for (const auto& [tool, report] : reports) out[std::string(to_text(tool))] = report.to_json();
    return out;
}

std::string serialize_reports(const ReportsMap& reports) { return common::json::dump_compact(reports_to_json(reports)); }

std::expected<ReportsMap, std::string> reports_from_json(const Json& value) {
    if (!value.is_object()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a map", common::json::type_description(value)));
    }
    ReportsMap reports;
    for (const auto& [key, item] : value.items()) {
        // An unknown tool key fails the whole map.
        HALVIX_TRY(Tool tool, tool_from_text(key));
        auto report = ToolReport::from_json(item);
        // A bad report's error gets its key appended, for example "... (in codex)", so the failing
        // tool can be found.
        if (!report) return std::unexpected(fmt::format("{} (in {})", report.error(), key));
        reports.insert_or_assign(tool, std::move(*report));
    }
    return reports;
}

std::expected<ReportsMap, std::string> parse_reports(std::string_view text) {
    HALVIX_TRY(Json value, common::json::parse(text, strict_keys()));
    return reports_from_json(value);
}

// ---- ToolPaths ------------------------------------------------------------

std::expected<ToolPaths, std::string> ToolPaths::detect() {
    auto home = platform::paths::home_dir();
    // Without a home folder none of the per-user paths can be built, so detect fails before any
    // other lookup.
    if (!home) return std::unexpected(std::string(kNoHomeDirectory));

    ToolPaths paths;
    paths.claude_dir = *home / ".claude";
    paths.claude_managed_settings = platform::paths::system_path(kClaudeManagedSettings);
    paths.claude_executable = executable::find("claude");
    paths.codex_dir = *home / ".codex";
    paths.codex_executable = executable::find("codex");
    paths.gemini_dir = *home / ".gemini";
    // An empty GEMINI_CLI_SYSTEM_SETTINGS_PATH is treated like an unset one and falls back to the
    // fixed system file.
    const char* system_settings = std::getenv("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
    paths.gemini_system_settings = (system_settings != nullptr && system_settings[0] != '\0')
                                       ? fs::path(system_settings)
                                       : platform::paths::system_path(kGeminiSystemSettings);
    paths.gemini_executable = executable::find("gemini");
    auto token_file = copilot::token_file_path();
    // When copilot::token_file_path gives none, the token file is placed under ~/.halvix in the
    // home folder.
    paths.copilot_token_file = token_file ? *token_file : *home / ".halvix" / "copilot-otlp-token.json";
    return paths;
}

bool ToolPaths::is_in_use(Tool tool) const {
    switch (tool) {
        case Tool::ClaudeCode:
            // For Claude Code and Codex the folder alone is not enough: the executable must also
            // have been found, or the projects or sessions folder must have an entry. Gemini CLI
            // needs only one of its executable or its folder.
            return is_folder(claude_dir) && (claude_executable.has_value() || has_entries(claude_dir / "projects"));
        case Tool::Codex:
            return is_folder(codex_dir) && (codex_executable.has_value() || has_entries(codex_dir / "sessions"));
        case Tool::GeminiCli: return gemini_executable.has_value() || is_folder(gemini_dir);
    }
    return false;
}

fs::path ToolPaths::settings_file(Tool tool) const {
    switch (tool) {
        case Tool::ClaudeCode: return claude_dir / "settings.json";
        case Tool::Codex: return codex_dir / "config.toml";
        case Tool::GeminiCli: return gemini_dir / "settings.json";
    }
    // Reached only for a value outside the enumerators, giving an empty path.
    return {};
}

bool has_entries(const fs::path& folder) { return platform::files::has_entries(folder); }

}  // namespace halvix::application::tool_config
