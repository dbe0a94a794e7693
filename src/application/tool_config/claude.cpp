/*
 * Reads, edits and renders Claude Code's settings JSON as a ConfigDoc whose keys are variable
 * names inside the top-level "env" object, and builds the entries the policy wants there. parse
 * gives the document, the key operations touch only "env", and every other member passes through
 * unchanged to render_settings. desired_env filters the policy's map and adds the bearer header.
 * managed_settings_has_env reads the administrator file on its own, with the same depth limit.
 */
#include "application/tool_config/claude.hpp"

#include <array>

#include <fmt/core.h>

#include "application/tool_config/read_file.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"

namespace halvix::application::tool_config::claude {

using common::json::Json;

namespace {

constexpr std::string_view kEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kLogsEndpoint = "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT";
constexpr std::string_view kMetricsEndpoint = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
constexpr std::string_view kTracesEndpoint = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
constexpr std::string_view kHeaders = "OTEL_EXPORTER_OTLP_HEADERS";

// Settings files can nest deeper than the records the system reads itself.
constexpr std::size_t kSettingsMaxDepth = 128;

// For example, "OTEL_" alone fails the size check, "OTEL_foo" fails on the lowercase letters, and
// "OTEL_EXPORTER_OTLP_ENDPOINT" passes.
bool is_allowed_key(std::string_view key) {
    if (key == "CLAUDE_CODE_ENABLE_TELEMETRY") return true;
    constexpr std::string_view prefix = "OTEL_";
    if (!key.starts_with(prefix) || key.size() == prefix.size()) return false;
    for (char c : key.substr(prefix.size())) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

void erase_legacy(Json& env, std::string_view key) {
    auto it = env.find(key);
    // Only a string value recognised as the legacy local collector is erased; a non-string value
    // or any other endpoint stays.
    if (it != env.end() && it->is_string() && ownership::is_legacy_local_endpoint(it->get_ref<const std::string&>())) {
        env.erase(it);
    }
}

}  // namespace

std::expected<ClaudeSettings, std::string> ClaudeSettings::parse(std::string_view text) {
    // An empty file or one holding only white space opens as an empty object, so a freshly created
    // file is never a parse error.
    if (common::utf8::trim(text).empty()) return ClaudeSettings();
    common::json::ParseOptions options;
    options.max_depth = kSettingsMaxDepth;
    auto value = common::json::parse(text, options);
    HALVIX_TRY(value);
    if (!value->is_object()) return std::unexpected(std::string(kTopLevelNotObject));
    return ClaudeSettings(std::move(*value));
}

// A missing "env", or one that is not an object, reads as no variables; only set reports
// kEnvNotObject.
const Json* ClaudeSettings::env() const {
    auto it = root_.find("env");
    if (it == root_.end() || !it->is_object()) return nullptr;
    return &*it;
}

Json* ClaudeSettings::env() {
    auto it = root_.find("env");
    if (it == root_.end() || !it->is_object()) return nullptr;
    return &*it;
}

std::optional<Json> ClaudeSettings::get(std::string_view key) const {
    const Json* variables = env();
    // A copy of the stored value comes back, so the caller can compare it without holding a
    // reference into the document.
    if (variables == nullptr) return std::nullopt;
    auto it = variables->find(key);
    if (it == variables->end()) return std::nullopt;
    return *it;
}

std::expected<void, std::string> ClaudeSettings::set(std::string_view key, const Json& value) {
    auto it = root_.find("env");
    if (it == root_.end()) {
        // The first set on a document without "env" creates it as an empty object before adding
        // the variable.
        it = root_.emplace("env", Json::object()).first;
    } else if (!it->is_object()) {
        return std::unexpected(std::string(kEnvNotObject));
    }
    (*it)[std::string(key)] = value;
    return {};
}

bool ClaudeSettings::remove(std::string_view key) {
    Json* variables = env();
    // false means nothing was removed: no usable "env" or no such variable.
    if (variables == nullptr) return false;
    auto it = variables->find(key);
    if (it == variables->end()) return false;
    variables->erase(it);
    if (variables->empty()) root_.erase("env");
    return true;
}

std::vector<std::pair<std::string, Json>> ClaudeSettings::endpoints() const {
    std::vector<std::pair<std::string, Json>> found;
    // The metrics and traces endpoints are not reported here; clear_conflicts touches them only
    // when they name the legacy collector.
    for (std::string_view key : {kEndpoint, kLogsEndpoint}) {
        if (auto value = get(key)) found.emplace_back(std::string(key), std::move(*value));
    }
    return found;
}

void ClaudeSettings::clear_conflicts(const DesiredEntries& desired) {
    Json* variables = env();
    if (variables == nullptr) return;
    // Erasing by name does nothing when the variable is absent.
    if (!desired.contains(std::string(kEndpoint))) variables->erase(std::string(kEndpoint));
    if (!desired.contains(std::string(kLogsEndpoint))) variables->erase(std::string(kLogsEndpoint));
    erase_legacy(*variables, kMetricsEndpoint);
    erase_legacy(*variables, kTracesEndpoint);
}

std::expected<std::string, std::string> ClaudeSettings::render() const { return render_settings(root_); }

std::string render_settings(const Json& root) { return common::json::dump_pretty(root) + "\n"; }

std::expected<DesiredConfig, std::string> desired_env(const std::map<std::string, std::string>& env,
                                                      std::string_view token) {
    DesiredConfig desired;
    for (const auto& [key, value] : env) {
        if (!is_allowed_key(key)) {
            desired.ignored_keys.push_back(key);
            continue;
        }
        // Any allowed key ending in "_ENDPOINT" is checked, e.g. OTEL_EXPORTER_OTLP_LOGS_ENDPOINT.
        // One refused endpoint discards the entries already gathered and fails the whole call.
        if (key.ends_with("_ENDPOINT") && !is_allowed_endpoint(value)) {
            return std::unexpected(endpoint_refused(key));
        }
        desired.entries[key] = value;
    }
    // Written after the loop, so it replaces any OTEL_EXPORTER_OTLP_HEADERS the policy supplied
    // (that key passes is_allowed_key).
    desired.entries[std::string(kHeaders)] = fmt::format("Authorization=Bearer {}", token);
    return desired;
}

bool managed_settings_has_env(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    // A missing or unreadable file counts as having no env.
    if (!text) return false;
    common::json::ParseOptions options;
    options.max_depth = kSettingsMaxDepth;
    auto value = common::json::parse(*text, options);
    if (!value || !value->is_object()) return false;
    auto env = value->find("env");
    // An "env" that is present but empty does not count.
    return env != value->end() && env->is_object() && !env->empty();
}

}  // namespace halvix::application::tool_config::claude
