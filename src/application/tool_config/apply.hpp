#pragma once
// Applying the organisation's desktop policy to the user configuration files of
// Claude Code, Codex and Gemini CLI, and taking back what the system wrote.
//
// Everything here runs synchronously on a connection whose database lock the
// caller holds (device sync, the sign-out command); nothing takes that lock again.
// The Gemini CLI version probe must have run before (ToolPaths::with_gemini_version),
// outside the lock.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/config_doc.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tokens.hpp"
#include "application/tool_config/tools.hpp"
#include "common/time.hpp"
#include "infrastructure/sqlite/connection.hpp"

namespace halvix::application::tool_config {

// Report details of the policy application.
inline constexpr std::string_view kClaudeBlockedDetail = "Claude Code の管理設定に env があるため、書き込みませんでした";
inline constexpr std::string_view kGeminiBlockedDetail =
    "Gemini CLI のシステム設定に telemetry があるため、書き込みませんでした";
inline constexpr std::string_view kNoGeminiPolicyDetail = "方針に Gemini CLI の設定がありません";
inline constexpr std::string_view kNoTokenDetail = "端末のトークンがありません";
inline constexpr std::string_view kWriteFailedDetail = "設定ファイルに書き込めませんでした";
inline constexpr std::string_view kUnreadableFile = "設定ファイルを読めませんでした";
inline constexpr std::string_view kClaudeNotJson = "~/.claude/settings.json を JSON として読めませんでした";
inline constexpr std::string_view kCodexNotToml = "~/.codex/config.toml を TOML として読めませんでした";
inline constexpr std::string_view kGeminiNotJson =
    "~/.gemini/settings.json を JSON として読めませんでした（コメントを含む設定には書き込みません）";

// What a revert did: the keys taken out of the file and the owned keys left in
// it because the user changed them; both in key order.
struct RevertOutcome {
    std::vector<std::string> removed;
    std::vector<std::string> kept;

    bool operator==(const RevertOutcome&) const = default;
};

using RevertResults = std::map<Tool, std::expected<RevertOutcome, std::string>>;

// Opens the tool's file as its document. A missing file is an empty document.
// Errors: kUnreadableFile (no permission, a folder, not UTF-8), or the tool's
// parse text (kClaudeNotJson, kCodexNotToml, kGeminiNotJson).
std::expected<std::unique_ptr<ownership::ConfigDoc>, std::string> load_doc(Tool tool,
                                                                           const std::filesystem::path& path);

// Applies the policy to the three tools in Tool order. Enforced tools get a
// report (every problem becomes that tool's report); the others are reverted
// silently and have no entry. Never fails as a whole.
//
// For each written tool the ownership records and the foreign endpoint are saved
// inside one savepoint that is released only after the file was written, and
// rolled back when the write failed, so the records always describe the file.
ReportsMap apply_policy(infrastructure::sqlite::Connection& connection, const DesktopPolicy& policy,
                        const ToolPaths& paths, const OtlpTokens& tokens,
                        const common::time::Clock& clock = common::time::system_clock());

// Removes the tool's owned keys that still hold their recorded values (a backup is
// made when the file changes), then deletes the tool's records and its stored
// foreign endpoint. A tool without records has its file neither read nor written.
// Returns the first error met; work done before it stays.
std::expected<RevertOutcome, std::string> revert_tool(infrastructure::sqlite::Connection& connection,
                                                      const ToolPaths& paths, Tool tool,
                                                      const common::time::Clock& clock = common::time::system_clock());

// revert_tool for every tool in Tool order; never stops early.
RevertResults revert_all(infrastructure::sqlite::Connection& connection, const ToolPaths& paths,
                         const common::time::Clock& clock = common::time::system_clock());

}  // namespace halvix::application::tool_config
