#pragma once
// The configuration profile that sets Claude Desktop's managed preference
// "otlpContentCapture" (what Cowork may put into its telemetry), and handing it
// to the user for approval.
//
// The profile is fully determined by the capture list: the same list always gives
// the same bytes, UUIDs included, so rewriting it is harmless.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "application/tool_config/policy.hpp"
#include "platform/opener.hpp"

namespace halvix::application::tool_config::cowork_profile {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "Halvix-Cowork.mobileconfig";
inline constexpr std::string_view kIdentifier = "cloud.halvix.desktop.cowork-content-capture";
inline constexpr std::string_view kProfilesPaneUrl = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";

// The item names for the preference: "userPrompts" when the list holds that item,
// then "toolDetails" when it holds that one; each at most once, in this fixed order.
std::vector<std::string> content_capture_value(const std::vector<ContentCapture>& items);

// The names above as a compact JSON array, e.g. ["userPrompts","toolDetails"] or [].
std::string items_json(const std::vector<ContentCapture>& items);

// A name-based UUID (version 5 layout, upper-case hex, 8-4-4-4-12) derived from the
// identifier, the role ("payload" or "profile") and the unescaped items JSON.
std::string uuid_for(std::string_view role, std::string_view items_json_text);

// "&", "<", ">", double and single quote replaced by their XML entities (the
// ampersand first, so nothing is escaped twice).
std::string xml_escape(std::string_view text);

// "<key>KEY</key><string>VALUE</string>", both parts escaped.
std::string string_entry(std::string_view key, std::string_view value);

// The whole profile text: 25 lines, each ending with a line feed.
std::string profile_text(const std::vector<ContentCapture>& items);

// Creates `folder` (with missing ancestors), writes the profile to
// "Halvix-Cowork.mobileconfig" in it, opens that file with its default handler and
// then the system's profiles pane (a failure of the latter is ignored).
// Errors: the operating system's text for the folder and the file;
// "プロファイルを開けませんでした: {error}" when the file cannot be opened.
// Blocking; run it off the user-interface thread.
std::expected<void, std::string> open_for_approval(const fs::path& folder, const std::vector<ContentCapture>& items,
                                                   const platform::opener::Opener& opener = platform::opener::system_opener());

}  // namespace halvix::application::tool_config::cowork_profile
