#pragma once
// GitHub Copilot: its machine-wide managed settings (observed, and installed
// through the administrator password prompt), and the token file from which the
// executable's headers mode (--copilot-otlp-headers) gives Copilot the
// authorisation header for its telemetry export.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/tool_config/policy.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "platform/admin_prompt.hpp"

namespace halvix::application::tool_config::copilot {

namespace fs = std::filesystem;

// ---- Managed settings ------------------------------------------------------

inline constexpr std::string_view kManagedSettingsFile =
    "/Library/Application Support/GitHubCopilot/managed-settings.json";
inline constexpr std::string_view kManagedPreferencesFile = "/Library/Managed Preferences/com.github.copilot.plist";
inline constexpr std::string_view kHeadersOption = "--copilot-otlp-headers";
inline constexpr std::string_view kExportProtocol = "http/protobuf";
inline constexpr std::uint64_t kRefreshIntervalMs = 3600000;
inline constexpr std::string_view kPromptText =
    "Halvix が、組織の方針に従って GitHub Copilot の記録の設定を入れます。";
inline constexpr std::string_view kNotStableLocation =
    "Halvix を「アプリケーション」フォルダに移してから開き直し、もう一度お試しください（いまの場所からは設定に書けません）";

// How the managed settings stand against the policy.
enum class SettingsState {
    Ok,        // "ok": the file's telemetry equals the expected one
    Missing,   // "missing": no readable file
    Mismatch,  // "mismatch": the file differs or is not JSON
    Managed,   // "managed": Copilot's managed preferences set telemetry keys themselves
};
std::string_view to_text(SettingsState state);

struct CopilotObservation {
    SettingsState settings = SettingsState::Missing;
    bool headers_provider = true;

    bool operator==(const CopilotObservation&) const = default;

    // {"settings": text, "headersProvider": boolean}.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

// The reply of an installation: "installed", "cancelled" or "notAdmin".
enum class InstallOutcome { Installed, Cancelled, NotAdmin };
std::string_view to_text(InstallOutcome outcome);

// {"telemetry": {...}} as the policy requires it, with Copilot starting
// `executable` with --copilot-otlp-headers every hour for its headers. Fails when
// the policy's endpoint is not an allowed endpoint or the path is not UTF-8.
std::expected<common::json::Json, std::string> expected_settings(const CopilotPolicy& policy,
                                                                 const fs::path& executable);

// Success when the executable lies below /Applications (component by component),
// has no ".." component and is not a translocated copy; else kNotStableLocation.
std::expected<void, std::string> check_stable_executable(const fs::path& executable);

// The text as an AppleScript string literal.
std::string applescript_string(std::string_view text);

// The text between single quotes, each single quote written as '\''.
std::string shell_quote(std::string_view text);

// The administrator's shell command that writes `text` to `target` through a
// fresh temporary file in the target's folder (root:wheel, 0644, one rename).
// Fails when the target or its folder is not usable as text.
std::expected<std::string, std::string> install_command(const fs::path& target, std::string_view text);

// Installs the expected settings into the managed settings file as the
// administrator, after the user has answered the password prompt. Blocks until
// then; run it off the user-interface thread.
std::expected<InstallOutcome, std::string> install_managed_settings(
    const CopilotPolicy& policy, const platform::admin_prompt::Runner& runner = platform::admin_prompt::system_runner());

// None when the expected settings cannot be built (no executable path, a refused
// endpoint, a path that is not UTF-8).
std::optional<CopilotObservation> observe(const CopilotPolicy& policy);

// Whether GitHub Copilot is present: a "copilot" executable, ~/.copilot, or a
// VS Code extension whose folder name starts with "github.copilot-chat" (any case).
bool installed();

namespace detail {

// One step of a folder listing: an entry's name, an entry that could not be read, or the end.
struct ListingStep {
    enum class Kind { Name, Unreadable, End };
    Kind kind = Kind::End;
    std::string name;
};

// The extension-folder scan of `installed`: true at the first name that starts, lowered in
// case, with "github.copilot-chat"; unreadable entries are skipped.
bool has_copilot_chat_entry(const std::function<ListingStep()>& next);

}  // namespace detail

// ---- Token file and headers mode ---------------------------------------------

// The user's data folder joined with "Halvix" and "copilot-otlp-token.json";
// none when the data folder cannot be determined.
std::optional<fs::path> token_file_path();

// The token file's content: {"token": ..., "expiresAt": RFC 3339}.
struct TokenFile {
    std::string token;
    std::string expires_at;

    bool operator==(const TokenFile&) const = default;

    // Compact, keys in the order token, expiresAt.
    [[nodiscard]] std::string serialize() const;
    // Both keys required as strings, other keys ignored, a repeated key is an
    // error; an array of exactly two strings (token, expiry) reads the same way.
    static std::expected<TokenFile, std::string> parse(std::string_view text);
};

// The temporary file beside the token file: its extension "json" becomes "json.tmp".
fs::path temporary_path(const fs::path& token_file);

// The token when the file reads, the token is not empty and its expiry is
// strictly later than `now`; none otherwise.
std::optional<std::string> read_valid_token(const fs::path& token_file, common::time::SystemTime now);

// With a token and its expiry: writes the file (0600) through the temporary file
// and a rename. Without: removes both files. Errors are the system's own texts.
std::expected<void, std::string> sync_token_file(
    const fs::path& token_file, const std::optional<std::pair<std::string, common::time::SystemTime>>& token);

// Deletes the token file and its temporary file; never fails.
void remove_token_file(const fs::path& token_file);

// The headers line without its line feed: {"Authorization":"Bearer <token>"} for a
// valid token in `token_file`, else "{}".
std::string headers_output(const std::optional<fs::path>& token_file, common::time::SystemTime now);

// Writes headers_output(token_file_path(), now) and a line feed to standard
// output and flushes; write errors are ignored.
void print_headers_output();

}  // namespace halvix::application::tool_config::copilot
