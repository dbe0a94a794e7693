#pragma once
// Codex: its configuration file ~/.codex/config.toml, where the OpenTelemetry
// settings sit in the table `otel` (otel.environment, otel.log_user_prompt, the
// exporter table otel.exporter.otlp-http with endpoint, protocol and headers).
//
// The document keeps every byte it does not change: comments, blank lines,
// order, quoting and spacing of the user's text stay as written. Values cross
// the ConfigDoc interface as JSON; the conversions below map them to TOML and
// back.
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
#include "platform/toml/value.hpp"

namespace halvix::application::tool_config::codex {

inline constexpr std::string_view kNullInToml = "TOML には null を書けません";

// The editable document of config.toml, addressed by dotted keys such as
// "otel.exporter.otlp-http.endpoint": split at every "." (no quoting), each
// segment naming one key of a standard or an inline table exactly.
class CodexConfig : public ownership::ConfigDoc {
public:
    CodexConfig() = default;  // an empty document
    explicit CodexConfig(platform::toml::Document document) : doc_(std::move(document)) {}

    // Reads the text as TOML keeping all of its formatting; an empty text gives
    // an empty document. Fails with the TOML reader's message.
    static std::expected<CodexConfig, std::string> parse(std::string_view text);

    // A value gives value_to_json of it, a standard table table_like_to_json,
    // an array of tables an array with one object per table. None when a
    // segment on the way is absent or not a table.
    [[nodiscard]] std::optional<common::json::Json> get(std::string_view key) const override;
    // Creates missing tables on the way (implicit standard tables, or inline
    // tables inside an inline table). A value already under the key is replaced
    // in place keeping its spacing and trailing comment. Fails with
    // "{key} の途中に表ではない値があります" when an item on the way is not a
    // table, or with json_to_toml's text; the document is then unchanged.
    std::expected<void, std::string> set(std::string_view key, const common::json::Json& value) override;
    // Removes the key, then every table on the path it left empty (innermost
    // first, stopping at the first that still holds something).
    bool remove(std::string_view key) override;
    // otel.exporter.otlp-http.endpoint and otel.exporter.otlp-grpc.endpoint when
    // present, then ("otel.exporter", its value) when otel.exporter is not a table.
    [[nodiscard]] std::vector<std::pair<std::string, common::json::Json>> endpoints() const override;
    // With a desired key below otel.exporter.otlp-http, removes every exporter
    // other than otlp-http (or otel.exporter itself when it is not a table).
    // Always removes otel.trace_exporter / otel.metrics_exporter otlp-http
    // endpoints that name the legacy local collector.
    void clear_conflicts(const DesiredEntries& desired) override;
    // The document's text: untouched parts exactly as read. Never fails.
    [[nodiscard]] std::expected<std::string, std::string> render() const override;

    [[nodiscard]] const platform::toml::Document& document() const { return doc_; }

private:
    platform::toml::Document doc_;
};

// The keys the system writes into config.toml; every other policy key is ignored.
inline constexpr std::string_view kEnvironment = "otel.environment";
inline constexpr std::string_view kLogUserPrompt = "otel.log_user_prompt";
inline constexpr std::string_view kOtlpHttpEndpoint = "otel.exporter.otlp-http.endpoint";
inline constexpr std::string_view kOtlpHttpProtocol = "otel.exporter.otlp-http.protocol";
inline constexpr std::string_view kOtlpHttpHeaders = "otel.exporter.otlp-http.headers";
inline constexpr std::string_view kOtlpGrpcEndpoint = "otel.exporter.otlp-grpc.endpoint";

// Turns the policy's Codex values (already as JSON) and the device's telemetry
// token into the entries to write and the ignored keys (in key order). The
// endpoint must be a text that passes is_allowed_endpoint; the headers entry is
// always {"Authorization": "Bearer <token>"}. Values Codex cannot load are refused
// with a text naming the value: an environment that is not a text, a
// log_user_prompt that is not a boolean, and an exporter without the protocol
// "binary" or "json".
std::expected<DesiredConfig, std::string> desired_values(const std::map<std::string, common::json::Json>& values,
                                                         std::string_view token);

// JSON to TOML: null is refused with "TOML には null を書けません" (also inside
// arrays and objects); integers from 2^63 up become the nearest float; objects
// become inline tables with their members in key order.
std::expected<platform::toml::Value, std::string> json_to_toml(const common::json::Json& value);

// TOML to JSON: a non-finite float gives null, a date-time its TOML text, an
// inline table an object.
common::json::Json value_to_json(const platform::toml::Value& value);

// Every item of a standard or inline table as a JSON object ordered by key.
common::json::Json table_like_to_json(const platform::toml::TableView& table);
common::json::Json table_like_to_json(const platform::toml::InlineTable& table);

// Replaces the standard tables under `root_key` (for example "mcp_servers") with
// one table per server, keeping every server whose current JSON form equals the
// given value untouched and a changed server's table in its old place with its
// header comment. Fails with "TOMLの解析に失敗しました: {error}" for a text
// that is not TOML, "MCP entryが不正です: {name}" for a server value that is not
// an object, or json_to_toml's text.
std::expected<std::string, std::string> replace_server_tables(std::string_view text, std::string_view root_key,
                                                              const std::map<std::string, common::json::Json>& servers);

}  // namespace halvix::application::tool_config::codex
