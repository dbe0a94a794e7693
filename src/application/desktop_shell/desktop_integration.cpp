/*
 * Builds the freedesktop entry texts for autostart and for the URL scheme, writes or removes them
 * through the platform desktop-entry helpers, picks scheme links out of launch arguments, and
 * wraps the platform single-instance listener. Both entries start with entry_head and use the same
 * file name, but they live in different folders (autostart and applications). LaunchArgumentLinks
 * keeps the links from this process's own arguments for current(). deliver_from passes a later
 * launch's links to the installed handler. SocketSingleInstance guards its listener with a mutex;
 * after close() the listener is gone and the other methods do nothing.
 */
#include "application/desktop_shell/desktop_integration.hpp"

#include <fmt/core.h>

#include "application/handle/app_config/config.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"

namespace halvix::application::desktop_shell::desktop_integration {

namespace entry = platform::desktop_entry;

namespace {

// The shared head of both entries; the product name passes through the desktop-entry string
// escaping.
std::string entry_head() {
    return fmt::format("[Desktop Entry]\nType=Application\nVersion=1.5\nName={}\n",
                       entry::escape_string_value(handle::app_config::kProductName));
}

// Only the argument's side is lowered (ASCII A-Z), so this relies on the scheme constant being
// lowercase. Example: "HALVIX-V2:x" matches; "halvix-v2" alone fails the length test;
// "halvix-v2x:" fails because the character after the scheme is not ':'.
bool starts_with_scheme(std::string_view arg) {
    const std::string_view scheme = handle::kUrlScheme;
    // The length test runs first, so arg[scheme.size()] is always in range; it also requires at
    // least the ':' after the scheme.
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = arg[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

}  // namespace

// ---- Login item ------------------------------------------------------------------

std::string autostart_entry(const fs::path& executable) {
    // The extra argument is what desktop_ui::setup looks for to skip the first-start panel on a
    // log-in start.
    return entry_head() + fmt::format("Exec={}\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
                                      entry::exec_value(executable, {std::string(kHiddenStartup)}));
}

std::expected<void, std::string> XdgAutostart::enable() {
    // Enabling regenerates the entry from the current executable path, so an entry that points at
    // an older path is brought up to date.
    return entry::write_if_changed(entry_file_, autostart_entry(executable_));
}

std::expected<void, std::string> XdgAutostart::disable() { return entry::remove(entry_file_); }

// symlink_status does not follow links, so a symlink in place of the entry file reads as disabled.
// A missing file is not an error and gives false; any other failure is returned with the path.
std::expected<bool, std::string> XdgAutostart::is_enabled() {
    std::error_code error;
    const auto status = fs::symlink_status(entry_file_, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("cannot read {}: {}", entry_file_.string(), error.message()));
    }
    return fs::is_regular_file(status);
}

std::expected<std::shared_ptr<handle::LoginItemService>, std::string> make_login_item() {
    auto folder = entry::autostart_dir();
    HALVIX_TRY(folder);
    auto executable = platform::paths::executable_path();
    HALVIX_TRY(executable);
    // Each lookup above returns its error text early through HALVIX_TRY, so the service is built
    // only when both paths are known.
    return std::make_shared<XdgAutostart>(*folder / kDesktopFileName, *executable);
}

// ---- Connect links -----------------------------------------------------------------

std::string application_entry(const fs::path& executable) {
    // The "%u" field code makes the desktop pass the opened URL as one argument, and that argument
    // is what scheme_links picks up.
    return entry_head() + fmt::format(
                              "Comment=AI coding tools under your organisation's policy\nExec={}\nTerminal=false\n"
                              "Categories=Utility;Development;\nMimeType=x-scheme-handler/{};\n"
                              "StartupNotify=false\n",
                              entry::exec_value(executable, {}, "%u"), handle::kUrlScheme);
}

// The entry is written before it is named the default handler, so a failed write stops before
// mimeapps.list is touched.
std::expected<void, std::string> register_url_scheme(const fs::path& executable) {
    auto applications = entry::applications_dir();
    HALVIX_TRY(applications);
    if (auto written = entry::write_if_changed(*applications / kDesktopFileName, application_entry(executable));
        !written) {
        return std::unexpected(written.error());
    }
    auto mimeapps = entry::mimeapps_file();
    HALVIX_TRY(mimeapps);
    return entry::set_default_application(*mimeapps, fmt::format("x-scheme-handler/{}", handle::kUrlScheme),
                                          kDesktopFileName);
}

std::vector<std::string> scheme_links(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    // Index 0 is the program name and is skipped. The UTF-8 check keeps invalid bytes out of the
    // JSON payload built in deliver_from.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (starts_with_scheme(args[i]) && common::utf8::is_valid(args[i])) links.push_back(args[i]);
    }
    return links;
}

void LaunchArgumentLinks::on_open_url(OpenUrlHandler handler) {
    const std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::expected<std::optional<std::vector<std::string>>, std::string> LaunchArgumentLinks::current() {
    // An empty list is reported as none; this method never returns an error.
    if (started_with_.empty()) return std::nullopt;
    return started_with_;
}

bool LaunchArgumentLinks::deliver_from(const std::vector<std::string>& args) {
    const auto links = scheme_links(args);
    if (links.empty()) return false;
    OpenUrlHandler handler;
    {
        const std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (!handler) return false;
    const std::string payload = common::json::Json(links).dump();
    handler(payload);
    return true;
}

// ---- Single instance ----------------------------------------------------------------

void SocketSingleInstance::on_second_launch(Handler handler) {
    const std::lock_guard lock(mutex_);
    // After close() the handler is silently dropped. The wrapper below converts the platform's
    // Launch into a handle::SecondLaunch.
    if (!listener_) return;
    listener_->set_handler([handler = std::move(handler)](const platform::single_instance::Launch& launch) {
        handler(handle::SecondLaunch{.args = launch.args, .cwd = launch.cwd});
    });
}

void SocketSingleInstance::stop_taking_launches() {
    const std::lock_guard lock(mutex_);
    if (listener_) listener_->stop_taking_launches();
}

// The listener is moved out under the lock and destroyed at the end of this scope, so its shutdown
// runs without mutex_ held. A second close finds it null.
void SocketSingleInstance::close() {
    std::unique_ptr<platform::single_instance::Listener> listener;
    {
        const std::lock_guard lock(mutex_);
        listener = std::move(listener_);
    }
}

ClaimResult claim_single_instance(const handle::SecondLaunch& self) {
    auto claimed = platform::single_instance::claim(platform::single_instance::default_folder(),
                                                    platform::single_instance::Launch{self.args, self.cwd});
    HALVIX_TRY(claimed);
    // The claim yields either HandedOver, meaning a running instance took the launch, or this
    // process's listener, which then becomes the service.
    if (std::holds_alternative<platform::single_instance::HandedOver>(*claimed)) return HandedOver{};
    std::shared_ptr<handle::SingleInstanceService> service = std::make_shared<SocketSingleInstance>(
        std::move(std::get<std::unique_ptr<platform::single_instance::Listener>>(*claimed)));
    return service;
}

}  // namespace halvix::application::desktop_shell::desktop_integration
