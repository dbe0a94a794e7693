#pragma once
// The organisation's desktop policy: which AI tools this machine manages and what
// is written into each of them, as the manager sends it (GET /policy), plus the
// stored texts of the three parts device sync keeps.
//
// Reading is strict: keys the format does not name are ignored at every depth, a
// required key must be present with a value of exactly its JSON type, optional keys
// take their default when absent, and the first problem makes the whole policy
// unreadable. The one exception is tools.copilot, whose failure only drops the
// Copilot part.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/tool_config/tokens.hpp"
#include "common/json.hpp"

namespace halvix::application::tool_config {

// The rule for keys the user changed after the system wrote them.
enum class OnUserEdit { Revert, Report };  // "REVERT", "REPORT"
std::string_view to_text(OnUserEdit value);

// What Claude Desktop's Cowork may capture.
enum class ContentCapture { UserPrompts, ToolDetails };  // "userPrompts", "toolDetails"
std::string_view to_text(ContentCapture value);

// enforced: which tools the system manages.
struct EnforcedTools {
    bool claude_code = false;
    bool codex = false;
    bool gemini_cli = false;  // optional in the policy; false when absent
    bool copilot = false;     // optional in the policy; false when absent

    bool operator==(const EnforcedTools&) const = default;
};

// One value of the Codex map: a boolean, a signed 64-bit integer, a 64-bit float or
// a text (in this order of trial when read from JSON).
using TomlScalar = std::variant<bool, std::int64_t, double, std::string>;
std::expected<TomlScalar, std::string> toml_scalar_from_json(const common::json::Json& value);

struct ClaudeCodePolicy {
    TokenSource token_source = TokenSource::ClaudeCode;
    std::map<std::string, std::string> env;  // environment-variable name -> value, key order

    bool operator==(const ClaudeCodePolicy&) const = default;
};

struct CodexPolicy {
    TokenSource token_source = TokenSource::Codex;
    std::map<std::string, TomlScalar> toml;  // dotted table path -> value, key order

    bool operator==(const CodexPolicy&) const = default;
};

struct GeminiPolicy {
    TokenSource token_source = TokenSource::GeminiCli;
    std::map<std::string, common::json::Json> settings;  // dotted path -> any JSON value (null included)

    bool operator==(const GeminiPolicy&) const = default;
};

struct CopilotCapture {
    bool prompts = false;
    bool tool_arguments = false;

    bool operator==(const CopilotCapture&) const = default;
};

struct CopilotPolicy {
    std::string endpoint;
    std::string protocol;
    CopilotCapture capture;
    TokenSource token_source = TokenSource::Copilot;
    bool overwrite_foreign_endpoint = false;  // optional; false when absent

    // Equal when all five fields are equal (texts byte for byte).
    bool operator==(const CopilotPolicy&) const = default;

    // Reads a JSON value with the policy's rules (also used for the stored text).
    static std::expected<CopilotPolicy, std::string> deserialize(const common::json::Json& value);
    // The stored text: compact JSON, keys endpoint, protocol, capture {prompts,
    // toolArguments}, tokenSource, overwriteForeignEndpoint (always written).
    [[nodiscard]] std::string serialize() const;
    // Reads a stored text back.
    static std::expected<CopilotPolicy, std::string> parse(std::string_view text);
};

// Reads the value of tools.copilot; any failure gives none.
std::optional<CopilotPolicy> readable_copilot(const common::json::Json& value);

struct PolicyTools {
    ClaudeCodePolicy claude_code;
    CodexPolicy codex;
    std::optional<GeminiPolicy> gemini_cli;  // none when absent or null
    std::optional<CopilotPolicy> copilot;    // none when absent or unreadable

    bool operator==(const PolicyTools&) const = default;
};

struct CoworkPolicy {
    std::vector<ContentCapture> content_capture;  // array order, repetitions kept

    bool operator==(const CoworkPolicy&) const = default;
};

struct DesktopBehavior {
    bool user_can_quit = true;

    bool operator==(const DesktopBehavior&) const = default;

    static std::expected<DesktopBehavior, std::string> deserialize(const common::json::Json& value);
    // The stored text: {"userCanQuit":<bool>}.
    [[nodiscard]] std::string serialize() const;
    static std::expected<DesktopBehavior, std::string> parse(std::string_view text);
};

// The stored text of a Cowork capture list: a compact JSON array of the texts.
std::string serialize_content_capture(const std::vector<ContentCapture>& list);
std::expected<std::vector<ContentCapture>, std::string> content_capture_from_json(const common::json::Json& value);
std::expected<std::vector<ContentCapture>, std::string> parse_content_capture(std::string_view text);

struct DesktopPolicy {
    std::string version;
    EnforcedTools enforced;
    bool overwrite_foreign_endpoint = false;
    OnUserEdit on_user_edit = OnUserEdit::Revert;
    PolicyTools tools;
    CoworkPolicy cowork;
    DesktopBehavior desktop;
    std::string manager_url;  // required, held; unused

    bool operator==(const DesktopPolicy&) const = default;

    // Reads an already parsed reply. The error text is the reader's own; callers
    // replace it with their fixed text before anything is shown.
    static std::expected<DesktopPolicy, std::string> deserialize(const common::json::Json& value);
};

}  // namespace halvix::application::tool_config
