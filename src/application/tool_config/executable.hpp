#pragma once
// Finding an AI tool's executable the way a login shell would, plus the usual
// per-user and package-manager folders that a GUI application's PATH lacks.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvix::application::tool_config::executable {

namespace fs = std::filesystem;

// The folders searched, in order: the elements of PATH split at ":" (each as
// given, an empty element meaning the working folder; none when PATH is unset),
// then ~/.local/bin (when a home folder is known), /opt/homebrew/bin and
// /usr/local/bin. Duplicates are kept.
std::vector<fs::path> search_folders();

// For each folder in order, for each name in order: the first folder/name that is
// a regular file (symbolic links followed; the execute bit is not checked). A hit
// through a relative folder (such as an empty PATH element) is returned made
// absolute against the working folder, so the tool is later run by that exact file
// and never looked up through PATH again.
std::optional<fs::path> find_in(const std::vector<fs::path>& folders, const std::vector<std::string>& names);

// find_in(search_folders(), {name}).
std::optional<fs::path> find(const std::string& name);

}  // namespace halvix::application::tool_config::executable
