#pragma once
// What the application asks of the window shell that hosts it. The core of the
// desktop shell talks to the window shell only through these interfaces; the
// real services (GTK and WebKitGTK, the Linux forms of the login item, single
// instance, deep links and updater) implement them, tests use recording fakes
// (tests/support/fake_shell.hpp).
//
// Units: sizes given to a window are logical points (multiply by the window's
// scale factor for pixels); positions, the window's outer size, monitors and
// the tray icon's rectangle are physical pixels, screen coordinates with y
// growing downwards.
//
// Every member of `DesktopServices` may be null: a missing dialog service
// answers every dialog as cancelled, a missing panel is never shown, a missing
// window does not exist, a missing updater means no automatic updates.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix::platform::opener {
class Opener;
}
namespace halvix::platform::admin_prompt {
class Runner;
}

namespace halvix::application::handle {

// The URL scheme the operating system opens the application with.
inline constexpr std::string_view kUrlScheme = "halvix-v2";

// ---- Geometry ----------------------------------------------------------------

struct PhysicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const PhysicalRect&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const PhysicalSize&) const = default;
};

// A monitor: its position and size in physical pixels and its scale factor.
struct Monitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;

    bool operator==(const Monitor&) const = default;
};

// ---- The window ----------------------------------------------------------------

enum class WindowEvent {
    CloseRequested,  // the user asked to close the window
    FocusLost,
    Focused,
    Other,  // moved, resized, scale changed, ...
};

// One window of the application (there is one: "main"). Requests may be made
// from any thread; the shell queues them to its event loop. Failures are the
// shell's own texts.
class WindowService {
public:
    // Receives each event of the window; for CloseRequested, answering true
    // keeps the window open (the close is prevented). Other answers are ignored.
    using EventHandler = std::function<bool(WindowEvent event)>;

    virtual ~WindowService() = default;

    [[nodiscard]] virtual std::string label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    virtual std::expected<void, std::string> center() = 0;
    // Inner size in logical points.
    virtual std::expected<void, std::string> set_size(double width, double height) = 0;
    // Outer position in physical pixels.
    virtual std::expected<void, std::string> set_position(std::int32_t x, std::int32_t y) = 0;
    virtual std::expected<PhysicalSize, std::string> outer_size() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    // The monitor containing the point (physical pixels); none when no monitor does.
    virtual std::expected<std::optional<Monitor>, std::string> monitor_from_point(double x, double y) = 0;
    virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() = 0;
    virtual std::expected<void, std::string> set_skip_taskbar(bool skip) = 0;
    // Installs the event handler (replacing an earlier one).
    virtual void on_event(EventHandler handler) = 0;
};

// ---- The tray icon -------------------------------------------------------------

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;      // Click and DoubleClick
    MouseButtonState state = MouseButtonState::Up;  // Click
    PhysicalRect rect{};                         // the icon's rectangle at the event
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::string png;  // the image, PNG bytes
    bool template_image = false;
};

class TrayService {
public:
    using EventHandler = std::function<void(const TrayIconEvent& event)>;

    virtual ~TrayService() = default;
    // Creates the icon and registers its event handler; events arrive on the main thread.
    virtual std::expected<void, std::string> create(const TrayIconSpec& spec, EventHandler handler) = 0;
    [[nodiscard]] virtual bool exists(std::string_view id) = 0;
    // The icon's rectangle; none when the desktop does not tell it.
    virtual std::expected<std::optional<PhysicalRect>, std::string> rect(std::string_view id) = 0;
};

// ---- Deep links, dialogs, the panel ----------------------------------------------

class DeepLinkService {
public:
    // Receives the payload of one open-URL event: JSON text, normally an array
    // of the URLs opened (in order).
    using OpenUrlHandler = std::function<void(std::string_view payload)>;

    virtual ~DeepLinkService() = default;
    // Installs the handler of open-URL events (replacing an earlier one).
    virtual void on_open_url(OpenUrlHandler handler) = 0;
    // The URLs the application was started with: none when it was started
    // without any; an error when they cannot be asked for.
    virtual std::expected<std::optional<std::vector<std::string>>, std::string> current() = 0;
};

enum class DialogKind { Info, Warning, Error };

// A native message dialog with a confirming and a cancelling button.
struct MessageDialog {
    std::string title;
    std::string message;
    DialogKind kind = DialogKind::Info;
    std::string confirm_label;
    std::string cancel_label;
};

class DialogService {
public:
    virtual ~DialogService() = default;
    // Shows the dialog and blocks the calling thread until the user answers;
    // true only for the confirming button. A dialog that cannot be shown
    // answers false. Never called on the main thread.
    virtual bool show_message(const MessageDialog& dialog) = 0;
};

// The tray panel: the window "main" placed against the tray icon. Implemented
// on WindowService and TrayService by the panel logic of the desktop shell.
class PanelService {
public:
    virtual ~PanelService() = default;
    // Shows and focuses the panel window, placed against the tray icon when its
    // place is known. Never fails; may be called from any thread.
    virtual void show_panel() = 0;
    // Hides the panel; failures are ignored.
    virtual void hide_panel() = 0;
    // Resizes the panel to the page's content height (logical points, clamped
    // by the panel) and keeps it against the icon; an error text on failure.
    virtual std::expected<void, std::string> set_panel_height(double height) = 0;
};

// ---- Login item, single instance, process control, updater -------------------------

// Starting the application when the user logs in (on Linux an XDG autostart
// entry), with the argument "--hidden-startup".
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
    virtual std::expected<bool, std::string> is_enabled() = 0;
};

// What a second launch handed over before it ended.
struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

// The single-instance lock, taken before the application is built; this
// service delivers the later launches to the running instance.
class SingleInstanceService {
public:
    using Handler = std::function<void(const SecondLaunch& launch)>;

    virtual ~SingleInstanceService() = default;
    // Installs the handler of second launches (main thread).
    virtual void on_second_launch(Handler handler) = 0;
};

class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Asks the application to exit with the code once the event loop is free
    // (the exit handlers run first). Returns at once.
    virtual void exit(int code) = 0;
    // Ends the application and starts the installed executable again.
    virtual void restart() = 0;
    // An update is installed: from now on, however the window ends (the
    // page's restart, its process's own end or its crash), the application
    // starts again from the installed folder. Its own exit still only exits.
    virtual void update_installed() {}
};

// A newer version offered by the release feed.
struct UpdateInfo {
    std::string version;          // the offered version (greater than the current one)
    std::string current_version;  // the running version
    std::optional<std::string> notes;
    std::optional<std::string> date;
    std::string url;        // the archive
    std::string signature;  // the archive's minisign signature, as the feed gives it

    bool operator==(const UpdateInfo&) const = default;
};

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> content_length{};  // Started
    std::uint64_t chunk_length = 0;               // Progress
};

// The self-updater. It exists only when the compiled-in signing key is not
// empty: without a key there is no updater at all (nothing is ever installed).
class UpdaterService {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    using DownloadHandler = std::function<void(const DownloadEvent& event)>;

    virtual ~UpdaterService() = default;
    // Fetches the release feed with the extra request headers; none when it
    // offers nothing newer than the running version.
    virtual std::expected<std::optional<UpdateInfo>, std::string> check(const Headers& headers) = 0;
    // Downloads the update and verifies its signature against the key; nothing
    // unverified is kept.
    virtual std::expected<void, std::string> download(const UpdateInfo& update, DownloadHandler on_event) = 0;
    // Installs the downloaded, verified update. `in_place` (when given) is
    // called once the new release is in place of the old one, before the old
    // one is removed.
    virtual std::expected<void, std::string> install(const UpdateInfo& update, const std::function<void()>& in_place) = 0;
    std::expected<void, std::string> install(const UpdateInfo& update) { return install(update, {}); }
};

// ---- Everything together -----------------------------------------------------------

struct DesktopServices {
    std::shared_ptr<DeepLinkService> deep_links;
    std::shared_ptr<DialogService> dialogs;
    std::shared_ptr<PanelService> panel;
    // The window "main"; null before it exists.
    std::shared_ptr<WindowService> main_window;
    std::shared_ptr<TrayService> tray;
    std::shared_ptr<LoginItemService> login_item;
    std::shared_ptr<SingleInstanceService> single_instance;
    std::shared_ptr<ProcessControl> process;
    // Null without a signing key.
    std::shared_ptr<UpdaterService> updater;
    // Opens URLs and files with the desktop's default application; null: the system's.
    std::shared_ptr<const platform::opener::Opener> opener;
    // Runs a command as administrator after the system's password prompt; null:
    // the system's.
    std::shared_ptr<const platform::admin_prompt::Runner> admin_prompt;
    // The application's own data folder; when empty, the user's data folder
    // joined with the application identifier.
    std::filesystem::path app_data_dir_override;

    // Shows the panel when there is one.
    void show_panel() const {
        if (panel) panel->show_panel();
    }
    // The opener to use.
    [[nodiscard]] const platform::opener::Opener& url_opener() const;
    // The administrator prompt to use.
    [[nodiscard]] const platform::admin_prompt::Runner& admin_runner() const;
    // The application's data folder ("profiles" of the Cowork profile lives in it).
    [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const;
    // The window with that label; null when it does not exist.
    [[nodiscard]] std::shared_ptr<WindowService> window(std::string_view label) const;
};

}  // namespace halvix::application::handle
