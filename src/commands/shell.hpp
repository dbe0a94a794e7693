#pragma once
// Commands of the module "shell": opening links in the browser.
#include <string_view>

#include "commands/dispatcher.hpp"
#include "platform/opener.hpp"

namespace halvix::commands::shell {

inline constexpr std::string_view kInvalidUrl = "無効なURLです";
inline constexpr std::string_view kOnlyHttp = "http または https のURLのみ開けます";

// Opens an http or https URL in the default browser. The text must parse as an
// absolute URL; what is handed over is the parser's serialisation of it, so
// that text the parser drops (surrounding blanks, tabs and line breaks) never
// reaches the opener.
std::expected<void, std::string> open_external_url(const platform::opener::Opener& opener, std::string_view url);

Result open_external(const application::handle::AppHandle& app, const Args& args);

}  // namespace halvix::commands::shell
