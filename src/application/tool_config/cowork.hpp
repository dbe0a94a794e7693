#pragma once
// Claude Desktop's Cowork: whether Claude Desktop is installed and which capture
// items its managed preference "otlpContentCapture" allows, compared with the
// organisation's Cowork policy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/policy.hpp"
#include "common/json.hpp"

namespace halvix::application::tool_config::cowork {

inline constexpr std::string_view kSystemApp = "/Applications/Claude.app";
inline constexpr std::string_view kManagedPreferences = "/Library/Managed Preferences";
inline constexpr std::string_view kPreferenceFile = "com.anthropic.claudefordesktop.plist";
inline constexpr std::string_view kPreferenceKey = "otlpContentCapture";

struct CoworkObservation {
    bool installed = false;
    // The items the managed preferences allow, as written there (order and
    // repetitions kept); none when no preference file gives a usable value.
    std::optional<std::vector<std::string>> content_capture;

    bool operator==(const CoworkObservation&) const = default;

    // False without a policy list or when Claude Desktop is absent; otherwise
    // whether the observation differs from the policy.
    [[nodiscard]] bool needs_profile(const std::optional<std::vector<ContentCapture>>& policy_items) const;

    // The policy's item names and the observed known names ("userPrompts",
    // "toolDetails"; other texts ignored) form equal sets.
    [[nodiscard]] bool matches_policy(const std::vector<ContentCapture>& policy_items) const;

    // {"installed": boolean, "contentCapture": array of strings or null}.
    [[nodiscard]] common::json::OrderedJson to_json() const;
};

// Looks at the file system and the managed preferences; never fails.
CoworkObservation observe();

// The texts of a JSON array whose every element is a string; none otherwise.
std::optional<std::vector<std::string>> strings(const common::json::Json& value);

// "userPrompts" or "toolDetails".
std::string_view item_name(ContentCapture item);

}  // namespace halvix::application::tool_config::cowork
