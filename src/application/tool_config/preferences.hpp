#pragma once
// Reading a managed-preferences property list (XML or binary) down to what the
// tool observations look at: the keys of its top-level dictionary and the text
// of those keys whose value is a string.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace halvix::application::tool_config::preferences {

// Key -> the value's text when the value is a string, none for any other kind.
using Dictionary = std::map<std::string, std::optional<std::string>>;

// None when the file cannot be read, is not a property list, or its top level is
// not a dictionary.
std::optional<Dictionary> read_dictionary(const std::filesystem::path& file);

}  // namespace halvix::application::tool_config::preferences
