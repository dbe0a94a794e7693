#pragma once
// Codex's configuration (~/.codex/config.toml): the system writes the policy's
// OpenTelemetry settings under the table `otel` and leaves every other byte of the
// file as the user wrote it (comments, blank lines, order, quoting, spacing).
// Values cross the document interface as JSON, converted to and from TOML here.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/tool_config/config_doc.hpp"
#include "common/json.hpp"
#include "platform/toml/document.hpp"

namespace halvix::application::tool_config::codex {

inline constexpr std::string_view kNullInToml = "TOML には null を書けません";

// The format-preserving TOML document of the file. A key is a dotted path split at
// every "." (no quoting); each segment names one key of a table, matched exactly,
// standard and inline tables walked alike.
class CodexConfig : public ownership::ConfigDoc {
public:
    CodexConfig() = default;  // an empty document

    // The TOML reader's own message on failure. An empty text is an empty document.
    static std::expected<CodexConfig, std::string> parse(std::string_view text);

    // A value as JSON; a standard or inline table as an object; an array of
    // tables as an array of objects. None when a segment on the way is absent or
    // not a table.
    [[nodiscard]] std::optional<common::json::Json> get(std::string_view key) const override;
    // Creates missing tables on the way (implicit standard tables, or inline tables
    // inside an inline table). Fails with "{key} の途中に表ではない値があります" when an
    // item on the way is not a table, or with the conversion's text (kNullInToml);
    // the value under the key is then unchanged. A replaced value keeps its
    // decoration (spacing and a comment after it on its line).
    std::expected<void, std::string> set(std::string_view key, const common::json::Json& value) override;
    // Removes the item, then every table on the path left empty (innermost first,
    // stopping at the first that is not empty).
    bool remove(std::string_view key) override;
    // otel.exporter.otlp-http.endpoint, otel.exporter.otlp-grpc.endpoint when
    // present; then ("otel.exporter", its JSON form) when otel.exporter is not a table.
    [[nodiscard]] std::vector<std::pair<std::string, common::json::Json>> endpoints() const override;
    // With a desired key under otel.exporter.otlp-http.: every exporter but
    // otlp-http goes (or otel.exporter itself when it is not a table). Always: the
    // trace and metrics exporters' otlp-http endpoints go when they name the legacy
    // local collector.
    void clear_conflicts(const DesiredEntries& desired) override;
    // The document's text: untouched parts exactly as read.
    [[nodiscard]] std::expected<std::string, std::string> render() const override;

    [[nodiscard]] const platform::toml::Document& document() const { return doc_; }

private:
    explicit CodexConfig(platform::toml::Document doc) : doc_(std::move(doc)) {}

    platform::toml::Document doc_;
};

// Turns the policy's Codex values (already JSON) and the device's telemetry token
// into the entries to write. Allowed keys: otel.environment, otel.log_user_prompt,
// otel.exporter.otlp-http.{endpoint,protocol,headers}; others are ignored. The
// endpoint must be a text that passes is_allowed_endpoint. The headers are always
// {"Authorization": "Bearer <token>"}.
std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, common::json::Json>& values,
                                                         std::string_view token);

// JSON to TOML: null is refused (kNullInToml, also inside arrays and objects);
// integers from 2^63 up become the nearest float; objects become inline tables
// with their members in key order.
std::expected<platform::toml::Value, std::string> json_to_toml(const common::json::Json& value);

// TOML to JSON: date-times as TOML writes them, non-finite floats as null, inline
// tables as objects.
common::json::Json value_to_json(const platform::toml::Value& value);

// Every item of a table (standard or inline) converted, as an object.
common::json::Json table_like_to_json(const platform::toml::TableView& table);
common::json::Json table_like_to_json(const platform::toml::InlineTable& table);

// Replaces the MCP server tables under `root_key` (for example "mcp_servers"):
// servers no longer listed go; a server whose table already has exactly the given
// JSON form is left byte for byte; any other is written as a new standard table
// (null members left out) in the old table's place with its header decoration.
// Errors: "TOMLの解析に失敗しました: {reader's message}", "MCP entryが不正です: {name}"
// for a server value that is not an object, or the conversion's text.
std::expected<std::string, std::string> replace_server_tables(std::string_view text, std::string_view root_key,
                                                             const std::map<std::string, common::json::Json>& servers);

}  // namespace halvix::application::tool_config::codex
