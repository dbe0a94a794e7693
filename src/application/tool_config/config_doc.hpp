#pragma once
// The one interface through which ownership tracking, policy application and
// revert handle the tool files (Claude Code's and Gemini CLI's settings.json,
// Codex's config.toml), the shape of every tool's desired entries, and the rules
// for telemetry endpoints.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace halvix::application::tool_config {

// Key -> JSON value to write, ordered by key (byte order). Keys are in the tool's
// own addressing: an environment-variable name inside "env" for Claude Code, a
// dotted path for Codex and Gemini CLI.
using DesiredEntries = std::map<std::string, common::json::Json>;

// What a tool's desired-entries step (claude::desired_env, codex::desired_values,
// gemini::desired_values) returns: the policy keys that are not written (in key
// order) and the entries to write.
struct DesiredConfig {
    std::vector<std::string> ignored_keys;
    DesiredEntries entries;

    bool operator==(const DesiredConfig&) const = default;
};

// "a.b.c" split at every "." (no quoting) into its segments; "" gives one empty segment.
std::vector<std::string> split_dotted_key(std::string_view key);

// The refusal of a desired-entries step whose policy endpoint under `key` may not
// be written: "方針の送信先（{key}）が https の URL ではないため、書き込みませんでした".
std::string endpoint_refused(std::string_view key);

// The desired-entries step of the documents addressed by dotted keys (Codex,
// Gemini CLI): the policy keys named in `allowed` become entries, the others are
// ignored (in key order); the entry `endpoint_key`, when present, must be a text
// that passes is_allowed_endpoint or the call fails with endpoint_refused; the
// entry `headers_key` is always {"Authorization": "Bearer <token>"}.
std::expected<DesiredConfig, std::string> desired_from_allowed_keys(
    const std::map<std::string, common::json::Json>& values, std::span<const std::string_view> allowed,
    std::string_view endpoint_key, std::string_view headers_key, std::string_view token);

// Whether a telemetry endpoint may be written into a tool: an absolute URL that is
// https with a host, or http to a loopback host (the domain localhost, an IPv4
// address whose first octet is 127, or ::1); with no user name, password, query
// (a bare "?" counts) or fragment (a bare "#" counts).
bool is_allowed_endpoint(std::string_view text);

}  // namespace halvix::application::tool_config

namespace halvix::application::tool_config::ownership {

// An editable in-memory copy of one tool file, created by loading the file, used by
// one application or revert, and discarded. Implementations: the Claude Code and
// Gemini CLI settings documents (JSON) and the Codex configuration document (TOML).
//
// Keys are the tool's own (see DesiredEntries). Values cross this interface as JSON
// values whatever the file format is; a document converts them to and from its own
// representation.
class ConfigDoc {
public:
    ConfigDoc() = default;
    ConfigDoc(const ConfigDoc&) = default;
    ConfigDoc& operator=(const ConfigDoc&) = default;
    ConfigDoc(ConfigDoc&&) = default;
    ConfigDoc& operator=(ConfigDoc&&) = default;
    virtual ~ConfigDoc() = default;

    // The key's current value (a copy); none when the key is not set.
    [[nodiscard]] virtual std::optional<common::json::Json> get(std::string_view key) const = 0;

    // Sets the key. After success get(key) gives a value JSON-equal to `value`. On
    // error the document is unchanged; the text is the document's own.
    virtual std::expected<void, std::string> set(std::string_view key, const common::json::Json& value) = 0;

    // Removes the key; true when the document changed.
    virtual bool remove(std::string_view key) = 0;

    // The tool's endpoint keys that are present, with their current values, in the
    // document type's fixed order (not the order in the file). Ownership tracking
    // takes the first foreign endpoint from this list.
    [[nodiscard]] virtual std::vector<std::pair<std::string, common::json::Json>> endpoints() const = 0;

    // Removes settings that would contradict the desired entries. Cannot fail; its
    // effect is detected by comparing render() before and after.
    virtual void clear_conflicts(const DesiredEntries& desired) = 0;

    // The complete new file text.
    [[nodiscard]] virtual std::expected<std::string, std::string> render() const = 0;
};

// The local collector endpoint that earlier set-ups configured: a URL whose host
// text is exactly "127.0.0.1" or "localhost" with the explicit port 33419 (any
// scheme, any path). Never treated as foreign. False when the text is not a URL.
bool is_legacy_local_endpoint(std::string_view text);

inline constexpr std::uint16_t kLegacyLocalCollectorPort = 33419;

}  // namespace halvix::application::tool_config::ownership
