#pragma once
// What the application asks of the window shell that hosts it: the deep-link
// service of the application's URL scheme, native message dialogs, and the
// tray panel. The desktop shell supplies the real services; tests supply fakes.
// Every member of `DesktopServices` may be null: a missing dialog service
// answers every dialog as cancelled, a missing panel is never shown.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::application {

// The URL scheme the operating system opens the application with.
inline constexpr std::string_view kUrlScheme = "halvix-v2";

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
    // answers false.
    virtual bool show_message(const MessageDialog& dialog) = 0;
};

class PanelService {
public:
    virtual ~PanelService() = default;
    // Shows and focuses the panel window, placed against the tray icon when its
    // place is known. Never fails; may be called from any thread.
    virtual void show_panel() = 0;
};

struct DesktopServices {
    std::shared_ptr<DeepLinkService> deep_links;
    std::shared_ptr<DialogService> dialogs;
    std::shared_ptr<PanelService> panel;

    // Shows the panel when there is one.
    void show_panel() const {
        if (panel) panel->show_panel();
    }
};

}  // namespace halvix::application
