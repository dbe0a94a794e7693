#pragma once
// Desktop entries of the freedesktop.org desktop: the application entry
// (which also claims its URL scheme), the user's default handler of that
// scheme (mimeapps.list), and the autostart entry that starts it at log-in.
//
//   $XDG_DATA_HOME/applications/<id>.desktop   application entry, MimeType=x-scheme-handler/<scheme>;
//   $XDG_CONFIG_HOME/mimeapps.list             [Default Applications] x-scheme-handler/<scheme>=<id>.desktop
//   $XDG_CONFIG_HOME/autostart/<id>.desktop    started by the session at log-in
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::platform::desktop_entry {

namespace fs = std::filesystem;

// One argument of an Exec key: left as it is when it holds no reserved
// character, else enclosed in double quotes with `"`, `` ` ``, `$` and `\`
// escaped by a backslash; a `%` is doubled (it would start a field code).
std::string quote_exec_argument(std::string_view argument);

// The value of an Exec key: the quoted program and arguments, separated by
// blanks, with the string-value escapes applied (a backslash is written as two,
// a line feed as "\n", a tab as "\t", a carriage return as "\r"). `field_code`
// ("%u") is appended unquoted when given.
std::string exec_value(const fs::path& program, const std::vector<std::string>& args,
                       std::optional<std::string_view> field_code = std::nullopt);

// A value of a string key with the escapes above (names, comments).
std::string escape_string_value(std::string_view value);

// Writes `content` to `file` (mode 0644, folder created) by replacing it
// atomically, unless the file already holds exactly that content.
std::expected<void, std::string> write_if_changed(const fs::path& file, std::string_view content);

// Removes `file`; a missing file is no error.
std::expected<void, std::string> remove(const fs::path& file);

// Sets `key`=`value` in the group [Default Applications] of the mimeapps.list
// file (created when missing; the group added when missing), keeping every
// other line as it was.
std::expected<void, std::string> set_default_application(const fs::path& mimeapps, std::string_view key,
                                                         std::string_view value);

// $XDG_DATA_HOME/applications, $XDG_CONFIG_HOME/autostart and
// $XDG_CONFIG_HOME/mimeapps.list (the XDG defaults when unset).
std::expected<fs::path, std::string> applications_dir();
std::expected<fs::path, std::string> autostart_dir();
std::expected<fs::path, std::string> mimeapps_file();

}  // namespace halvix::platform::desktop_entry
