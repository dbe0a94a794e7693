/*
 * Observes Claude Desktop's Cowork setup: the app counts as installed when Claude.app exists in
 * the system Applications folder or in ~/Applications. The capture list comes from the string
 * preference "otlpContentCapture", read from the per-user managed preferences file and then the
 * machine-wide one. That string is parsed as a JSON array of strings. The first candidate that
 * yields a usable list wins. matches_policy and needs_profile then compare that list, reduced to
 * the two known item names, with the policy as sets.
 */
#include "application/tool_config/cowork.hpp"

#include <cstdlib>
#include <set>
#include <system_error>

#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/plist.hpp"

namespace halvix::application::tool_config::cowork {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes any failure to look (permissions, a broken link) count as absent
// instead of throwing.
bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool claude_desktop_installed() {
    if (exists_following_links(platform::paths::system_path(kSystemApp))) return true;
    auto home = platform::paths::home_dir();
    return home && exists_following_links(*home / "Applications" / "Claude.app");
}

// The per-user managed preferences first (when USER names a plain folder), then
// the machine-wide ones.
std::vector<fs::path> preference_candidates() {
    const fs::path folder = platform::paths::system_path(kManagedPreferences);
    std::vector<fs::path> candidates;
    // USER is used only when it names one folder level: empty values, values with a slash or
    // backslash, and ".." are skipped, leaving just the machine-wide candidate.
    if (const char* user = std::getenv("USER"); user != nullptr) {
        std::string_view name(user);
        if (!name.empty() && name.find('/') == std::string_view::npos &&
            name.find('\\') == std::string_view::npos && name != "..") {
            candidates.push_back(folder / name / kPreferenceFile);
        }
    }
    candidates.push_back(folder / kPreferenceFile);
    return candidates;
}

std::optional<std::vector<std::string>> capture_list_from(const fs::path& file) {
    auto preferences = platform::plist::read_file(file);
    if (!preferences || !preferences->is_dictionary()) return std::nullopt;
    const std::string* text = preferences->find_string(kPreferenceKey);
    if (text == nullptr) return std::nullopt;
    // The preference holds JSON inside a plist string, so it is trimmed and parsed again; a parse
    // failure or an array with any non-string element gives none.
    auto value = common::json::parse(common::utf8::trim(*text));
    if (!value) return std::nullopt;
    return strings(*value);
}

std::set<std::string> known_names(const std::optional<std::vector<std::string>>& observed) {
    std::set<std::string> names;
    if (!observed) return names;
    for (const auto& text : *observed) {
        // Unknown texts are dropped and repeats collapse into the set, so
        // ["userPrompts","userPrompts","other"] becomes {"userPrompts"}.
        if (text == item_name(ContentCapture::UserPrompts) || text == item_name(ContentCapture::ToolDetails)) {
            names.insert(text);
        }
    }
    return names;
}

}  // namespace

std::string_view item_name(ContentCapture item) { return to_text(item); }

std::optional<std::vector<std::string>> strings(const common::json::Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

CoworkObservation observe() {
    CoworkObservation observation;
    observation.installed = claude_desktop_installed();
    for (const auto& candidate : preference_candidates()) {
        // A candidate without a usable value does not end the search; the loop moves on to the
        // machine-wide file.
        if (auto list = capture_list_from(candidate)) {
            observation.content_capture = std::move(list);
            break;
        }
    }
    return observation;
}

bool CoworkObservation::matches_policy(const std::vector<ContentCapture>& policy_items) const {
    std::set<std::string> policy;
    for (ContentCapture item : policy_items) policy.emplace(item_name(item));
    // Example: policy [UserPrompts] and observed ["userPrompts","x"] both give {"userPrompts"}, so
    // they match. No observed list gives the empty set, which matches only an empty policy.
    return policy == known_names(content_capture);
}

bool CoworkObservation::needs_profile(const std::optional<std::vector<ContentCapture>>& policy_items) const {
    if (!policy_items || !installed) return false;
    return !matches_policy(*policy_items);
}

common::json::OrderedJson CoworkObservation::to_json() const {
    common::json::OrderedJson json = common::json::OrderedJson::object();
    json["installed"] = installed;
    if (content_capture) {
        json["contentCapture"] = *content_capture;
    } else {
        json["contentCapture"] = nullptr;
    }
    return json;
}

}  // namespace halvix::application::tool_config::cowork
