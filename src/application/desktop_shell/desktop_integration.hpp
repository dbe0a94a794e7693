#pragma once
// The desktop application's place in the Linux desktop: its application entry,
// which claims the URL scheme "halvix-v2" for connect links; the autostart
// entry that starts it hidden at log-in (the login item); and one running
// instance per user, to which a later launch hands its arguments (a connect
// link opened while the application runs arrives that way).
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/handle/desktop_services.hpp"
#include "platform/single_instance.hpp"

namespace halvix::application::desktop_shell::desktop_integration {

namespace fs = std::filesystem;

// The file name of both entries (application and autostart).
inline constexpr std::string_view kDesktopFileName = "cloud.halvix.desktop.v2.desktop";
inline constexpr std::string_view kHiddenStartup = "--hidden-startup";

// ---- Login item ------------------------------------------------------------------

// The autostart entry: starts `executable` with "--hidden-startup".
std::string autostart_entry(const fs::path& executable);

// The login item as an autostart entry file: enabled while the file exists.
class XdgAutostart final : public handle::LoginItemService {
public:
    XdgAutostart(fs::path entry_file, fs::path executable)
        : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;
    std::expected<bool, std::string> is_enabled() override;

    [[nodiscard]] const fs::path& entry_file() const { return entry_file_; }

private:
    fs::path entry_file_;
    fs::path executable_;
};

// The login item of this user for the running executable
// ($XDG_CONFIG_HOME/autostart/cloud.halvix.desktop.v2.desktop), or the reason
// it cannot be located.
std::expected<std::shared_ptr<handle::LoginItemService>, std::string> make_login_item();

// ---- Connect links -----------------------------------------------------------------

// The application entry for `executable`: opens links of the application's scheme
// ("Exec=<program> %u", "MimeType=x-scheme-handler/halvix-v2;").
std::string application_entry(const fs::path& executable);

// Writes the application entry into $XDG_DATA_HOME/applications and makes it the
// user's default handler of the scheme in $XDG_CONFIG_HOME/mimeapps.list.
std::expected<void, std::string> register_url_scheme(const fs::path& executable);

// The arguments (the program name excluded) that are links of the application's
// scheme (compared without regard to case) and valid UTF-8, in order.
std::vector<std::string> scheme_links(const std::vector<std::string>& args);

// Open-URL events from arguments: the links this process was started with, and
// those a later launch hands over.
class LaunchArgumentLinks final : public handle::DeepLinkService {
public:
    explicit LaunchArgumentLinks(const std::vector<std::string>& process_args)
        : started_with_(scheme_links(process_args)) {}

    void on_open_url(OpenUrlHandler handler) override;
    // None when this process was started without a link.
    std::expected<std::optional<std::vector<std::string>>, std::string> current() override;

    // Delivers the links among a later launch's arguments as one open-URL event
    // (a JSON array); false when there were none (or no handler yet).
    bool deliver_from(const std::vector<std::string>& args);

private:
    std::vector<std::string> started_with_;
    std::mutex mutex_;
    OpenUrlHandler handler_;
};

// ---- Single instance ----------------------------------------------------------------

// The first instance's service over the socket listener.
class SocketSingleInstance final : public handle::SingleInstanceService {
public:
    explicit SocketSingleInstance(std::unique_ptr<platform::single_instance::Listener> listener)
        : listener_(std::move(listener)) {}
    void on_second_launch(Handler handler) override;
    // The exit has begun: later launches are no longer taken (they wait for
    // the lock, which this process keeps until close() or its end).
    void stop_taking_launches();
    // Stops listening and releases the lock and the socket (also what the
    // destructor does).
    void close();

private:
    std::mutex mutex_;
    std::unique_ptr<platform::single_instance::Listener> listener_;
};

struct HandedOver {};

// Takes the single-instance lock for this process (its arguments and working
// folder): the service when it is the first instance, HandedOver when a running
// instance received the launch (this process then ends), or an error text.
using ClaimResult = std::expected<std::variant<std::shared_ptr<handle::SingleInstanceService>, HandedOver>, std::string>;
ClaimResult claim_single_instance(const handle::SecondLaunch& self);

}  // namespace halvix::application::desktop_shell::desktop_integration
