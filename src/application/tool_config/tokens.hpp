#pragma once
// Telemetry tokens: the token sources, the device's token set and the manager's
// otlp-token reply.
#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace halvix::application::tool_config {

// The sources the manager issues telemetry tokens for. The declaration order is
// the sort order wherever sources are held sorted.
enum class TokenSource {
    ClaudeCode,  // "claude_code.otel"
    Codex,       // "codex.otel"
    GeminiCli,   // "gemini_cli.otel"
    Copilot,     // "copilot.otel"
};

inline constexpr std::array<TokenSource, 4> kAllTokenSources = {
    TokenSource::ClaudeCode, TokenSource::Codex, TokenSource::GeminiCli, TokenSource::Copilot};

// The one text form of a source (policy keys, the reply's `source`, stored rows).
std::string_view to_text(TokenSource source);
// Exact, case-sensitive; none for any other text.
std::optional<TokenSource> token_source_from_text(std::string_view text);
// Reads a JSON string naming a source; any other value or text is an error.
std::expected<TokenSource, std::string> token_source_from_json(const common::json::Json& value);

// The device's token set: at most one token per source, ordered by source.
// Expiry plays no part here.
class OtlpTokens {
public:
    OtlpTokens() = default;
    explicit OtlpTokens(std::map<TokenSource, std::string> tokens) : tokens_(std::move(tokens)) {}

    // Exact lookup; no fallback to another source.
    [[nodiscard]] std::optional<std::string> get(TokenSource source) const;
    void insert(TokenSource source, std::string token) { tokens_[source] = std::move(token); }
    [[nodiscard]] const std::map<TokenSource, std::string>& all() const { return tokens_; }
    [[nodiscard]] bool empty() const { return tokens_.empty(); }

private:
    std::map<TokenSource, std::string> tokens_;
};

// One kept entry of the manager's reply; token and expiry are kept unchanged.
struct DeviceToken {
    TokenSource source = TokenSource::ClaudeCode;
    std::string token;
    std::string expires_at;

    bool operator==(const DeviceToken&) const = default;
};

// The manager's reply to the otlp-token request.
struct OtlpTokenResponse {
    std::string endpoint;             // held; unused
    std::vector<DeviceToken> tokens;  // entries of known sources, in reply order

    // Reads an already parsed reply. The error text is the reader's own and is
    // never shown to the user.
    static std::expected<OtlpTokenResponse, std::string> deserialize(const common::json::Json& value);
};

// Reads the value of `tokens`: an array whose every element must be an object with
// the string keys `source`, `token` and `expiresAt` (one bad element fails the
// whole list). Entries whose source is not one of the four texts are dropped;
// the rest keep their order, duplicates included.
std::expected<std::vector<DeviceToken>, std::string> known_tokens(const common::json::Json& value);

}  // namespace halvix::application::tool_config
