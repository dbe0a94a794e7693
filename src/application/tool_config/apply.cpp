/*
 * Applies the desktop policy to the settings files of Claude Code, Codex and Gemini CLI, and takes
 * back what it wrote when a tool is no longer enforced. apply_policy runs apply_tool for each
 * tool. apply_tool checks enforcement, presence, administrator settings and version, builds the
 * desired entries from a token, and loads the tool's document through load_doc.
 * reconcile_and_write then decides the change and keeps the SQLite ownership records and the file
 * in step. Records are saved under the savepoint "tool_config_apply": those the new file will
 * match are accepted before the file is replaced, and narrowed afterwards. revert_tool removes
 * only entries the records own, using the same accept-then-write order.
 */
#include "application/tool_config/apply.hpp"

#include <cmath>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "application/tool_config/backup.hpp"
#include "application/tool_config/claude.hpp"
#include "application/tool_config/codex.hpp"
#include "application/tool_config/gemini.hpp"
#include "application/tool_config/ownership.hpp"
#include "application/tool_config/read_file.hpp"
#include "common/crash_points.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/files.hpp"

namespace halvix::application::tool_config {

namespace fs = std::filesystem;
using common::json::Json;
using infrastructure::sqlite::Connection;
using infrastructure::sqlite::Savepoint;
using ownership::ConfigDoc;

namespace {

// Holds the records and the foreign endpoint of one tool until its file is written.
constexpr const char* kApplySavepoint = "tool_config_apply";

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// revert_tool opens the settings file only when this succeeds, so a file whose metadata cannot be
// read is left alone.
bool metadata_readable(const fs::path& path) { return platform::files::metadata(path).has_value(); }

// The policy's Codex values as JSON values.
std::map<std::string, Json> codex_values_as_json(const std::map<std::string, TomlScalar>& toml) {
    // Each alternative of the TOML scalar is converted as is, except that a NaN or infinite double
    // becomes null, since JSON has no number for it: 1.5 stays 1.5, infinity gives null.
    std::map<std::string, Json> values;
    for (const auto& [key, scalar] : toml) {
        values[key] = std::visit(
            [](const auto& v) -> Json {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, double>) {
                    return std::isfinite(v) ? Json(v) : Json(nullptr);
                } else {
                    return Json(v);
                }
            },
            scalar);
    }
    return values;
}

// ---- One tool of the policy application -----------------------------------------

std::string ignored_keys_sentence(const std::vector<std::string>& keys) {
    // Joins the keys with ", ": {"a", "b"} gives "a, b".
    std::string joined;
    for (const auto& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += key;
    }
    return fmt::format("記録の設定ではないキーは書きませんでした（{}）", joined);
}

std::optional<std::string> report_detail(const std::optional<std::string>& detail,
                                         const std::vector<std::string>& ignored) {
    // With no ignored keys the detail passes through unchanged. With no detail the sentence stands
    // alone. Otherwise the two are joined with "。".
    if (ignored.empty()) return detail;
    std::string sentence = ignored_keys_sentence(ignored);
    if (!detail) return sentence;
    return *detail + "。" + sentence;
}

// Saves the records (dropping accepted ones of an interrupted write) and the foreign
// endpoint as one unit.
std::expected<void, std::string> save_outcome(Connection& connection, Tool tool,
                                              const ownership::ReconcileOutcome& outcome,
                                              const common::time::Clock& clock) {
    // A failed begin returns its error before any record is touched.
    auto savepoint = Savepoint::begin(connection, kApplySavepoint);
    HALVIX_TRY(savepoint);
    // The lambda gathers the steps so that a failure in any one of them rolls back all of them.
    // The foreign endpoint is saved only when the outcome carries one. Accepted records are
    // cleared last, so they go only once the narrowed records are in.
    auto saved = [&]() -> std::expected<void, std::string> {
        if (auto r = ownership::save_records(connection, tool, outcome.records, clock); !r) return r;
        if (outcome.store_foreign_endpoint) {
            if (auto r = ownership::save_foreign_endpoint(connection, tool, outcome.store_foreign_endpoint, clock); !r) {
                return r;
            }
        }
        return ownership::clear_accepted_records(connection, tool);
    }();
    if (!saved) {
        savepoint->rollback();
        return saved;
    }
    // Release keeps the saved rows; on the error path above, rollback drops them.
    return savepoint->release();
}

// Commits the stored records together with those the new file will match, accepted
// beside them (see ownership.hpp).
std::expected<void, std::string> accept_records(Connection& connection, Tool tool, const ownership::OwnershipRecords& stored,
                                                const ownership::OwnershipRecords& accepted,
                                                const common::time::Clock& clock) {
    // The stored records are saved again unchanged beside the accepted set, so both views survive
    // together until the file write settles which one applies.
    auto savepoint = Savepoint::begin(connection, kApplySavepoint);
    HALVIX_TRY(savepoint);
    auto saved = [&]() -> std::expected<void, std::string> {
        if (auto r = ownership::save_records(connection, tool, stored, clock); !r) return r;
        return ownership::save_accepted_records(connection, tool, accepted);
    }();
    if (!saved) {
        savepoint->rollback();
        return saved;
    }
    return savepoint->release();
}

// Decides, then stores the records and writes the file. Any error gives
// the fixed write-failure report; the underlying text is not shown.
//
// A file and its records cannot change in one step: the records the new file will
// match are committed as accepted before the file is renamed into place, and the
// stored records narrowed to them afterwards. A crash or a failed commit at any
// point leaves records that accept what the file then holds, so no write of ours is
// ever taken for a user edit; a failed file write leaves the stored records as they
// were.
std::expected<ownership::ReconcileOutcome, std::string> reconcile_and_write(Connection& connection,
                                                                            const DesktopPolicy& policy, Tool tool,
                                                                            ConfigDoc& doc,
                                                                            const DesiredEntries& desired,
                                                                            const fs::path& file,
                                                                            const common::time::Clock& clock) {
    // Loaded for this document, since reconcile compares them with what the file now holds to tell
    // our entries from user edits.
    auto records = ownership::load_records_for(connection, tool, doc);
    HALVIX_TRY(records);
    auto stored_foreign = ownership::load_foreign_endpoint(connection, tool);
    HALVIX_TRY(stored_foreign);

    // The decision rests on the desired entries, the stored records and foreign endpoint, and the
    // policy's overwrite_foreign_endpoint and on_user_edit settings.
    auto outcome = ownership::reconcile(doc, tool, desired, *records, *stored_foreign,
                                        policy.overwrite_foreign_endpoint, policy.on_user_edit);
    HALVIX_TRY(outcome);

    // No file change is needed, so there is nothing to accept: the records and the endpoint are
    // saved directly.
    if (!outcome->changed) {
        HALVIX_TRY(save_outcome(connection, tool, *outcome, clock));
        return outcome;
    }

    // Rendering comes before anything is accepted, so a render failure leaves the database
    // untouched.
    auto text = doc.render();
    HALVIX_TRY(text);
    // Must precede the write: a crash after the rename then still finds records that accept the
    // new file.
    HALVIX_TRY(accept_records(connection, tool, *records, outcome->records, clock));
    common::crash_points::reached("apply.records-accepted");
    if (auto written = backup::write_with_backup(file, *text, clock); !written) {
        // The file is as it was: what was accepted for it goes again (should that
        // fail too, the records still settle on what the file holds).
        (void)ownership::clear_accepted_records(connection, tool);
        return std::unexpected(written.error());
    }
    common::crash_points::reached("apply.file-written");
    // save_outcome stores the narrowed records and clears the accepted set, ending the two-step
    // update.
    HALVIX_TRY(save_outcome(connection, tool, *outcome, clock));
    common::crash_points::reached("apply.records-narrowed");
    return outcome;
}

// Returns nullopt only for a tool that is not enforced, so apply_policy leaves such a tool out of
// its reports.
std::optional<ToolReport> apply_tool(Connection& connection, const DesktopPolicy& policy, const ToolPaths& paths,
                                     const OtlpTokens& tokens, Tool tool, const common::time::Clock& clock) {
    auto report = [&](ToolState state, std::optional<std::string> detail = std::nullopt,
                      std::optional<std::string> foreign = std::nullopt) {
        return ToolReport::make(state, std::move(detail), std::move(foreign), clock);
    };

    // Not enforced: take back what the system wrote, silently.
    const bool enforced = tool == Tool::ClaudeCode ? policy.enforced.claude_code
                          : tool == Tool::Codex    ? policy.enforced.codex
                                                   : policy.enforced.gemini_cli;
    // The revert result is dropped; the tool gets no report either way.
    if (!enforced) {
        (void)revert_tool(connection, paths, tool, clock);
        return std::nullopt;
    }

    // Presence.
    bool present = false;
    // Gemini CLI also counts as present when only its executable was found and its folder is
    // missing.
    switch (tool) {
        case Tool::ClaudeCode: present = is_folder(paths.claude_dir); break;
        case Tool::Codex: present = is_folder(paths.codex_dir); break;
        case Tool::GeminiCli: present = paths.gemini_executable.has_value() || is_folder(paths.gemini_dir); break;
    }
    if (!present) return report(ToolState::NotDetected);

    // Administrator settings, version, and the Gemini CLI part of the policy.
    if (tool == Tool::ClaudeCode && claude::managed_settings_has_env(paths.claude_managed_settings)) {
        return report(ToolState::BlockedByManagedSettings, std::string(kClaudeBlockedDetail));
    }
    // The Gemini checks run in this order, and the last one guarantees that gemini_cli holds a
    // value before the token switch dereferences it.
    if (tool == Tool::GeminiCli) {
        if (gemini::system_settings_has_telemetry(paths.gemini_system_settings)) {
            return report(ToolState::BlockedByManagedSettings, std::string(kGeminiBlockedDetail));
        }
        if (gemini::is_outdated(paths.gemini_version)) {
            return report(ToolState::ToolOutdated, gemini::outdated_detail(*paths.gemini_version));
        }
        if (!policy.tools.gemini_cli) return report(ToolState::WriteFailed, std::string(kNoGeminiPolicyDetail));
    }

    // Token and desired entries.
    std::expected<DesiredConfig, std::string> desired = std::unexpected(std::string());
    std::optional<std::string> token;
    switch (tool) {
        case Tool::ClaudeCode:
            token = tokens.get(policy.tools.claude_code.token_source);
            if (token) desired = claude::desired_env(policy.tools.claude_code.env, *token);
            break;
        case Tool::Codex:
            token = tokens.get(policy.tools.codex.token_source);
            if (token) desired = codex::desired_values(codex_values_as_json(policy.tools.codex.toml), *token);
            break;
        case Tool::GeminiCli:
            token = tokens.get(policy.tools.gemini_cli->token_source);
            if (token) desired = gemini::desired_values(policy.tools.gemini_cli->settings, *token);
            break;
    }
    // A missing token is checked first, because without one desired keeps its empty error text.
    if (!token) return report(ToolState::WriteFailed, std::string(kNoTokenDetail));
    if (!desired) return report(ToolState::WriteFailed, desired.error());

    // The document.
    const fs::path file = paths.settings_file(tool);
    auto doc = load_doc(tool, file);
    if (!doc) return report(ToolState::WriteFailed, doc.error());

    // Decide, store the records and write the file.
    auto outcome = reconcile_and_write(connection, policy, tool, **doc, desired->entries, file, clock);
    // The underlying error text is replaced by the fixed write-failure detail.
    if (!outcome) return report(ToolState::WriteFailed, std::string(kWriteFailedDetail));
    // The detail merges the reconcile detail with the sentence about keys the policy held that
    // were not written.
    return report(outcome->state, report_detail(outcome->detail, desired->ignored_keys),
                  std::move(outcome->foreign_endpoint));
}

}  // namespace

// A missing file reads as empty text and is handed to the tool's parser. Any other read error, or
// text that is not valid UTF-8, gives kUnreadableFile. A parse failure gives the tool's own "not
// JSON" or "not TOML" message.
std::expected<std::unique_ptr<ConfigDoc>, std::string> load_doc(Tool tool, const fs::path& path) {
    std::string text;
    auto content = read_file(path);
    if (content) {
        if (!common::utf8::is_valid(*content)) return std::unexpected(std::string(kUnreadableFile));
        text = std::move(*content);
    } else if (content.error() != std::errc::no_such_file_or_directory) {
        return std::unexpected(std::string(kUnreadableFile));
    }

    switch (tool) {
        case Tool::ClaudeCode: {
            auto doc = claude::ClaudeSettings::parse(text);
            if (!doc) return std::unexpected(std::string(kClaudeNotJson));
            return std::make_unique<claude::ClaudeSettings>(std::move(*doc));
        }
        case Tool::Codex: {
            auto doc = codex::CodexConfig::parse(text);
            if (!doc) return std::unexpected(std::string(kCodexNotToml));
            return std::make_unique<codex::CodexConfig>(std::move(*doc));
        }
        case Tool::GeminiCli: {
            auto doc = gemini::GeminiSettings::parse(text);
            if (!doc) return std::unexpected(std::string(kGeminiNotJson));
            return std::make_unique<gemini::GeminiSettings>(std::move(*doc));
        }
    }
    // Reached only by a Tool value outside the three handled cases.
    return std::unexpected(std::string(kUnreadableFile));
}

ReportsMap apply_policy(Connection& connection, const DesktopPolicy& policy, const ToolPaths& paths,
                        const OtlpTokens& tokens, const common::time::Clock& clock) {
    ReportsMap reports;
    // Reports are keyed by tool, so at most one report exists per tool.
    for (Tool tool : kAllTools) {
        if (auto report = apply_tool(connection, policy, paths, tokens, tool, clock)) {
            reports.emplace(tool, std::move(*report));
        }
    }
    return reports;
}

std::expected<RevertOutcome, std::string> revert_tool(Connection& connection, const ToolPaths& paths, Tool tool,
                                                      const common::time::Clock& clock) {
    // accepted holds a value only while an accepted set is stored, as after an interrupted write.
    auto records = ownership::load_records(connection, tool);
    HALVIX_TRY(records);
    auto accepted = ownership::load_accepted_records(connection, tool);
    HALVIX_TRY(accepted);

    RevertOutcome outcome;
    const fs::path file = paths.settings_file(tool);
    // The file is read only when some record could own an entry in it, either stored or accepted.
    if ((!records->empty() || (*accepted && !(*accepted)->empty())) && metadata_readable(file)) {
        auto doc = load_doc(tool, file);
        HALVIX_TRY(doc);
        ownership::OwnershipRecords owned =
            *accepted ? ownership::settle_records(**doc, tool, *records, **accepted) : *records;
        auto removed = ownership::remove_owned(**doc, tool, owned);
        // Only a document that actually lost entries is written back.
        if (removed.changed) {
            auto text = (*doc)->render();
            HALVIX_TRY(text);
            // As in an apply: the file will own nothing, which is accepted before it is
            // renamed into place.
            if (auto r = accept_records(connection, tool, owned, {}, clock); !r) return std::unexpected(r.error());
            if (auto written = backup::write_with_backup(file, *text, clock); !written) {
                (void)ownership::clear_accepted_records(connection, tool);
                return std::unexpected(written.error());
            }
        }
        // Removed and kept entries are reported even when nothing changed in the file.
        outcome.removed = std::move(removed.removed);
        outcome.kept = std::move(removed.kept);
    }

    // An empty outcome saves no records and clears any accepted set. The foreign endpoint is then
    // cleared with its own call.
    if (auto saved = save_outcome(connection, tool, ownership::ReconcileOutcome{}, clock); !saved) {
        return std::unexpected(saved.error());
    }
    HALVIX_TRY(ownership::save_foreign_endpoint(connection, tool, std::nullopt, clock));
    return outcome;
}

// Every tool is reverted and each result is kept, so one failure does not stop the others.
RevertResults revert_all(Connection& connection, const ToolPaths& paths, const common::time::Clock& clock) {
    RevertResults results;
    for (Tool tool : kAllTools) results.emplace(tool, revert_tool(connection, paths, tool, clock));
    return results;
}

}  // namespace halvix::application::tool_config
