/*
 * Validates a URL and hands it to the platform opener. open_external and the tray's manager link
 * both use it.
 */
#include "commands/shell.hpp"

#include "common/try.hpp"
#include "platform/url.hpp"

namespace halvix::commands::shell {

std::expected<void, std::string> open_external_url(const platform::opener::Opener& opener, std::string_view url) {
    auto parsed = platform::url::parse(url);
    if (!parsed) return std::unexpected(std::string(kInvalidUrl));
    // The scheme is compared as the parser returns it. Any other scheme, such as file or mailto,
    // is refused with kOnlyHttp before the opener is reached.
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::unexpected(std::string(kOnlyHttp));
    return opener.open_url(parsed->href());
}

Result open_external(const application::handle::AppHandle& app, const Args& args) {
    auto opened = open_external_url(app.desktop.url_opener(), *args.text);
    HALVIX_TRY(opened);
    return common::json::OrderedJson(nullptr);
}

}  // namespace halvix::commands::shell
