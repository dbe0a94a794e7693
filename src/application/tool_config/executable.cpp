/*
 * Locates a tool's executable by building an ordered list of folders from PATH plus fixed per-user
 * and package-manager folders, then returning the first name in those folders that is a regular
 * file. find joins the two for a single name. Relative hits are made absolute before they are
 * returned.
 */
#include "application/tool_config/executable.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/paths.hpp"

namespace halvix::application::tool_config::executable {

std::vector<fs::path> search_folders() {
    std::vector<fs::path> folders;
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view rest(path);
        while (true) {
            auto colon = rest.find(':');
            // substr(0, npos) takes the rest, so "a::b" gives "a", "" and "b", and a trailing
            // colon gives a final empty element.
            folders.emplace_back(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto home = platform::paths::home_dir()) folders.push_back(*home / ".local" / "bin");
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    return folders;
}

std::optional<fs::path> find_in(const std::vector<fs::path>& folders, const std::vector<std::string>& names) {
    for (const auto& folder : folders) {
        for (const auto& name : names) {
            fs::path candidate = folder / name;
            std::error_code ec;
            if (!fs::is_regular_file(candidate, ec)) continue;
            // fs::absolute resolves against the current working folder; if that fails, this
            // candidate is skipped and the search goes on.
            if (candidate.is_relative()) {
                fs::path absolute = fs::absolute(candidate, ec);
                if (ec) continue;
                return absolute;
            }
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> find(const std::string& name) { return find_in(search_folders(), {name}); }

}  // namespace halvix::application::tool_config::executable
