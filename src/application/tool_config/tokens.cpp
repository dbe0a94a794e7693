/*
 * Maps telemetry token sources to and from their fixed texts and reads the manager's otlp-token
 * reply. The text table is indexed by the enum's value, so kSourceTexts and kAllTokenSources must
 * list the sources in the same order. Reading the reply first checks every tokens entry and only
 * then drops entries whose source is unknown.
 */
#include "application/tool_config/tokens.hpp"

#include <fmt/core.h>

#include "application/tool_config/json_fields.hpp"
#include "common/try.hpp"

namespace halvix::application::tool_config {

using common::json::Json;
using json_fields::ObjectReader;

namespace {

constexpr std::array<std::string_view, 4> kSourceTexts = {"claude_code.otel", "codex.otel", "gemini_cli.otel",
                                                          "copilot.otel"};

}  // namespace

// at() throws std::out_of_range for a value outside the four instead of reading past the table.
std::string_view to_text(TokenSource source) { return kSourceTexts.at(static_cast<std::size_t>(source)); }

std::optional<TokenSource> token_source_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kSourceTexts.size(); ++i) {
        // Returning kAllTokenSources[i] instead of casting i depends on both arrays sharing one
        // order.
        if (kSourceTexts[i] == text) return kAllTokenSources[i];
    }
    return std::nullopt;
}

std::expected<TokenSource, std::string> token_source_from_json(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected a token source", common::json::type_description(value)));
    }
    const auto& text = value.get_ref<const std::string&>();
    if (auto source = token_source_from_text(text)) return *source;
    return std::unexpected(json_fields::unknown_variant(text, kSourceTexts));
}

std::optional<std::string> OtlpTokens::get(TokenSource source) const {
    auto it = tokens_.find(source);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
}

std::expected<std::vector<DeviceToken>, std::string> known_tokens(const Json& value) {
    if (!value.is_array()) {
        return std::unexpected(
            fmt::format("invalid type: {}, expected an array at tokens", common::json::type_description(value)));
    }
    struct Raw {
        std::string source, token, expires_at;
    };
    std::vector<Raw> raw;
    raw.reserve(value.size());
    // Every element is checked before any is kept. The first entry that is not an object, or lacks
    // a string source, token or expiresAt, returns its error labelled tokens[i], and the whole
    // list fails.
    for (std::size_t i = 0; i < value.size(); ++i) {
        HALVIX_TRY(ObjectReader entry, ObjectReader::open(value[i], fmt::format("tokens[{}]", i)));
        HALVIX_TRY(std::string source, entry.required_string("source"));
        HALVIX_TRY(std::string token, entry.required_string("token"));
        HALVIX_TRY(std::string expires_at, entry.required_string("expiresAt"));
        raw.push_back({std::move(source), std::move(token), std::move(expires_at)});
    }
    std::vector<DeviceToken> kept;
    // Unknown sources are filtered only here. An entry with source "other.otel" is still checked
    // but then dropped, and a valid list made only of unknown sources gives an empty vector, not
    // an error.
    for (auto& entry : raw) {
        if (auto source = token_source_from_text(entry.source)) {
            kept.push_back({*source, std::move(entry.token), std::move(entry.expires_at)});
        }
    }
    return kept;
}

std::expected<OtlpTokenResponse, std::string> OtlpTokenResponse::deserialize(const Json& value) {
    HALVIX_TRY(ObjectReader reply, ObjectReader::open(value, ""));
    OtlpTokenResponse response;
    HALVIX_TRY(response.endpoint, reply.required_string("endpoint"));
    // tokens must be present; known_tokens then requires its value to be an array.
    HALVIX_TRY(const Json* tokens, reply.required("tokens"));
    HALVIX_TRY(response.tokens, known_tokens(*tokens));
    return response;
}

}  // namespace halvix::application::tool_config
