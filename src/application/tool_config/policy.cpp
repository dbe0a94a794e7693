/*
 * Turns the manager's parsed policy JSON into DesktopPolicy and its parts, and writes and reads
 * back the stored texts of the Copilot policy, the desktop behaviour and the Cowork capture list.
 * DesktopPolicy::deserialize walks the reply top-down, handing each member to a reader in the
 * anonymous namespace, which opens it with an ObjectReader under its dotted path so that errors
 * name where they occurred. The text tables kOnUserEditTexts and kContentCaptureTexts serve both
 * directions: the readers compare against them and to_text indexes them by enum value. Scalar
 * converters that produce no path get one appended by their caller, as in "... at
 * tools.codex.toml.<key>".
 */
#include "application/tool_config/policy.hpp"

#include <array>
#include <limits>

#include <fmt/core.h>

#include "application/tool_config/json_fields.hpp"
#include "common/try.hpp"

namespace halvix::application::tool_config {

using common::json::Json;
using common::json::OrderedJson;
using json_fields::ObjectReader;

namespace {

// Each array's order must match its enum's declaration order, because to_text indexes by the
// enum's numeric value (Revert is 0, giving "REVERT"); a new variant needs a matching entry at the
// same position.
constexpr std::array<std::string_view, 2> kOnUserEditTexts = {"REVERT", "REPORT"};
constexpr std::array<std::string_view, 2> kContentCaptureTexts = {"userPrompts", "toolDetails"};

// Matching is exact and case-sensitive, so "revert" fails through unknown_variant; a non-string
// such as 1 gets a type error that already names onUserEdit.
std::expected<OnUserEdit, std::string> on_user_edit_from_json(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected one of `REVERT`, `REPORT` at onUserEdit",
                                           common::json::type_description(value)));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text == kOnUserEditTexts[0]) return OnUserEdit::Revert;
    if (text == kOnUserEditTexts[1]) return OnUserEdit::Report;
    return std::unexpected(json_fields::unknown_variant(text, kOnUserEditTexts));
}

// Errors carry no path here; content_capture_from_json passes them on and read_cowork appends " at
// cowork.contentCapture".
std::expected<ContentCapture, std::string> content_capture_item(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected a content-capture value", common::json::type_description(value)));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (text == kContentCaptureTexts[0]) return ContentCapture::UserPrompts;
    if (text == kContentCaptureTexts[1]) return ContentCapture::ToolDetails;
    return std::unexpected(json_fields::unknown_variant(text, kContentCaptureTexts));
}

// token_source_from_json reports no location, so its error gets the member's full path from the
// reader, e.g. "... at tools.codex.tokenSource".
std::expected<TokenSource, std::string> token_source_member(const ObjectReader& reader) {
    HALVIX_TRY(const Json* value, reader.required("tokenSource"));
    auto source = token_source_from_json(*value);
    if (!source) return std::unexpected(fmt::format("{} at {}", source.error(), reader.path_of("tokenSource")));
    return *source;
}

// claude-code and codex must be present booleans; gemini-cli and copilot fall back to false when
// absent.
std::expected<EnforcedTools, std::string> read_enforced(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "enforced"));
    EnforcedTools enforced;
    HALVIX_TRY(enforced.claude_code, reader.required_bool("claude-code"));
    HALVIX_TRY(enforced.codex, reader.required_bool("codex"));
    HALVIX_TRY(enforced.gemini_cli, reader.optional_bool("gemini-cli", false));
    HALVIX_TRY(enforced.copilot, reader.optional_bool("copilot", false));
    return enforced;
}

// Every env value must be a JSON string: {"A":1} is rejected with an error naming
// tools.claude-code.env.A rather than being turned into "1".
std::expected<ClaudeCodePolicy, std::string> read_claude_code(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "tools.claude-code"));
    ClaudeCodePolicy policy;
    HALVIX_TRY(policy.token_source, token_source_member(reader));
    HALVIX_TRY(const Json* env, reader.required_object("env"));
    for (const auto& [key, item] : env->items()) {
        if (!item.is_string()) {
            return std::unexpected(fmt::format("invalid type: {}, expected a string at tools.claude-code.env.{}",
                                               common::json::type_description(item), key));
        }
        policy.env.emplace(key, item.get<std::string>());
    }
    return policy;
}

std::expected<CodexPolicy, std::string> read_codex(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "tools.codex"));
    CodexPolicy policy;
    HALVIX_TRY(policy.token_source, token_source_member(reader));
    HALVIX_TRY(const Json* toml, reader.required_object("toml"));
    for (const auto& [key, item] : toml->items()) {
        // The first key whose value is not a boolean, number or string (null, array, object) makes
        // the whole Codex part fail, with the key in the path.
        auto scalar = toml_scalar_from_json(item);
        if (!scalar) return std::unexpected(fmt::format("{} at tools.codex.toml.{}", scalar.error(), key));
        policy.toml.emplace(key, std::move(*scalar));
    }
    return policy;
}

std::expected<GeminiPolicy, std::string> read_gemini(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "tools.gemini-cli"));
    GeminiPolicy policy;
    HALVIX_TRY(policy.token_source, token_source_member(reader));
    HALVIX_TRY(const Json* settings, reader.required_object("settings"));
    // Values are copied as they are, of any JSON type including null, with no check.
    for (const auto& [key, item] : settings->items()) policy.settings.emplace(key, item);
    return policy;
}

std::expected<PolicyTools, std::string> read_tools(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "tools"));
    PolicyTools tools;
    HALVIX_TRY(const Json* claude, reader.required("claude-code"));
    HALVIX_TRY(tools.claude_code, read_claude_code(*claude));
    HALVIX_TRY(const Json* codex, reader.required("codex"));
    HALVIX_TRY(tools.codex, read_codex(*codex));
    // An absent or null gemini-cli leaves the option empty, but any other value that fails to read
    // fails the whole tools object.
    if (const Json* gemini = reader.find("gemini-cli"); gemini != nullptr && !gemini->is_null()) {
        HALVIX_TRY(tools.gemini_cli, read_gemini(*gemini));
    }
    // A copilot value that fails to read, whatever the reason, only leaves tools.copilot empty;
    // the rest of the policy still reads.
    if (const Json* copilot = reader.find("copilot"); copilot != nullptr) {
        tools.copilot = readable_copilot(*copilot);
    }
    return tools;
}

std::expected<CoworkPolicy, std::string> read_cowork(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "cowork"));
    CoworkPolicy cowork;
    HALVIX_TRY(const Json* list, reader.required("contentCapture"));
    auto items = content_capture_from_json(*list);
    if (!items) return std::unexpected(fmt::format("{} at cowork.contentCapture", items.error()));
    cowork.content_capture = std::move(*items);
    return cowork;
}

}  // namespace

// .at throws std::out_of_range if the enum ever holds a value past the table's end.
std::string_view to_text(OnUserEdit value) { return kOnUserEditTexts.at(static_cast<std::size_t>(value)); }

std::string_view to_text(ContentCapture value) { return kContentCaptureTexts.at(static_cast<std::size_t>(value)); }

// Booleans are tried first, so true stays a bool and never becomes 1; strings are kept as text
// without any conversion to numbers.
std::expected<TomlScalar, std::string> toml_scalar_from_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return TomlScalar(value.get<bool>());
        case Json::value_t::number_integer: return TomlScalar(value.get<std::int64_t>());
        // A non-negative whole number may arrive as number_unsigned rather than number_integer, so
        // this branch covers ordinary positive values too.
        case Json::value_t::number_unsigned: {
            // A whole number beyond the signed range (such as 2^63) becomes a float.
            auto number = value.get<std::uint64_t>();
            // 9223372036854775807 (INT64_MAX) still fits and stays an integer; anything larger is
            // stored as a double, where 18446744073709551615 rounds to 18446744073709551616.0.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return TomlScalar(static_cast<std::int64_t>(number));
            }
            return TomlScalar(static_cast<double>(number));
        }
        case Json::value_t::number_float: return TomlScalar(value.get<double>());
        case Json::value_t::string: return TomlScalar(value.get<std::string>());
        // null, arrays and objects end up here; the error has no path, and read_codex adds it.
        default:
            return std::unexpected(fmt::format("invalid type: {}, expected a boolean, number or string",
                                               common::json::type_description(value)));
    }
}

// ---- Copilot policy -------------------------------------------------------

std::expected<CopilotPolicy, std::string> CopilotPolicy::deserialize(const Json& value) {
    // Members are checked in this order, so when several are wrong the error reports the first:
    // endpoint, protocol, capture, tokenSource, then overwriteForeignEndpoint.
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "tools.copilot"));
    CopilotPolicy policy;
    HALVIX_TRY(policy.endpoint, reader.required_string("endpoint"));
    HALVIX_TRY(policy.protocol, reader.required_string("protocol"));
    HALVIX_TRY(const Json* capture_value, reader.required("capture"));
    // capture must itself be an object in which both prompts and toolArguments are present
    // booleans.
    HALVIX_TRY(ObjectReader capture, ObjectReader::open(*capture_value, "tools.copilot.capture"));
    HALVIX_TRY(policy.capture.prompts, capture.required_bool("prompts"));
    HALVIX_TRY(policy.capture.tool_arguments, capture.required_bool("toolArguments"));
    HALVIX_TRY(policy.token_source, token_source_member(reader));
    HALVIX_TRY(policy.overwrite_foreign_endpoint, reader.optional_bool("overwriteForeignEndpoint", false));
    return policy;
}

// The error text is discarded; callers only see whether a Copilot part exists.
std::optional<CopilotPolicy> readable_copilot(const Json& value) {
    auto policy = CopilotPolicy::deserialize(value);
    if (!policy) return std::nullopt;
    return std::move(*policy);
}

// OrderedJson keeps insertion order, so the key order of the text follows these assignments and
// the same fields always give the same text.
std::string CopilotPolicy::serialize() const {
    OrderedJson capture_json = OrderedJson::object();
    capture_json["prompts"] = capture.prompts;
    capture_json["toolArguments"] = capture.tool_arguments;
    OrderedJson out = OrderedJson::object();
    out["endpoint"] = endpoint;
    out["protocol"] = protocol;
    out["capture"] = std::move(capture_json);
    out["tokenSource"] = std::string(to_text(token_source));
    out["overwriteForeignEndpoint"] = overwrite_foreign_endpoint;
    return common::json::dump_compact(out);
}

// Fails on text that is not JSON as well as on JSON that deserialize rejects.
std::expected<CopilotPolicy, std::string> CopilotPolicy::parse(std::string_view text) {
    HALVIX_TRY(Json value, common::json::parse(text));
    return deserialize(value);
}

// ---- Desktop behaviour ----------------------------------------------------

std::expected<DesktopBehavior, std::string> DesktopBehavior::deserialize(const Json& value) {
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, "desktop"));
    DesktopBehavior behavior;
    // userCanQuit is required here; the struct's default of true only applies to a DesktopBehavior
    // built without reading.
    HALVIX_TRY(behavior.user_can_quit, reader.required_bool("userCanQuit"));
    return behavior;
}

std::string DesktopBehavior::serialize() const {
    OrderedJson out = OrderedJson::object();
    out["userCanQuit"] = user_can_quit;
    return common::json::dump_compact(out);
}

std::expected<DesktopBehavior, std::string> DesktopBehavior::parse(std::string_view text) {
    HALVIX_TRY(Json value, common::json::parse(text));
    return deserialize(value);
}

// ---- Cowork capture list --------------------------------------------------

std::string serialize_content_capture(const std::vector<ContentCapture>& list) {
    // Order and repetitions are kept, so ["userPrompts","userPrompts"] round-trips unchanged; an
    // empty list gives "[]".
    OrderedJson out = OrderedJson::array();
    for (auto item : list) out.push_back(std::string(to_text(item)));
    return common::json::dump_compact(out);
}

// An empty array gives an empty list; the first item that is not a known text fails the whole
// list.
std::expected<std::vector<ContentCapture>, std::string> content_capture_from_json(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(fmt::format("invalid type: {}, expected an array", common::json::type_description(value)));
    }
    std::vector<ContentCapture> list;
    list.reserve(value.size());
    for (const auto& item : value) {
        HALVIX_TRY(ContentCapture capture, content_capture_item(item));
        list.push_back(capture);
    }
    return list;
}

std::expected<std::vector<ContentCapture>, std::string> parse_content_capture(std::string_view text) {
    HALVIX_TRY(Json value, common::json::parse(text));
    return content_capture_from_json(value);
}

// ---- The whole policy -----------------------------------------------------

std::expected<DesktopPolicy, std::string> DesktopPolicy::deserialize(const Json& value) {
    // The empty path stands for the document root, from which the readers below build the paths of
    // nested members.
    HALVIX_TRY(ObjectReader reader, ObjectReader::open(value, ""));
    DesktopPolicy policy;
    HALVIX_TRY(policy.version, reader.required_string("version"));
    HALVIX_TRY(const Json* enforced, reader.required("enforced"));
    HALVIX_TRY(policy.enforced, read_enforced(*enforced));
    // At this level overwriteForeignEndpoint is required, unlike the optional one inside
    // tools.copilot.
    HALVIX_TRY(policy.overwrite_foreign_endpoint, reader.required_bool("overwriteForeignEndpoint"));
    HALVIX_TRY(const Json* on_user_edit, reader.required("onUserEdit"));
    HALVIX_TRY(policy.on_user_edit, on_user_edit_from_json(*on_user_edit));
    HALVIX_TRY(const Json* tools, reader.required("tools"));
    HALVIX_TRY(policy.tools, read_tools(*tools));
    HALVIX_TRY(const Json* cowork, reader.required("cowork"));
    HALVIX_TRY(policy.cowork, read_cowork(*cowork));
    HALVIX_TRY(const Json* desktop, reader.required("desktop"));
    HALVIX_TRY(policy.desktop, DesktopBehavior::deserialize(*desktop));
    // managerUrl must be a present string even though nothing in this file uses the value.
    HALVIX_TRY(policy.manager_url, reader.required_string("managerUrl"));
    return policy;
}

}  // namespace halvix::application::tool_config
