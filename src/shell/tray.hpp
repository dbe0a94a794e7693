#pragma once
// The tray icon: a status notifier item (Ayatana AppIndicator, loaded when
// the desktop runs a status notifier host) or, without one, an icon in the
// X11 system tray (GtkStatusIcon). Main thread only.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "application/handle/desktop_services.hpp"

namespace halvix::shell {

class Core;

class TrayIcons {
public:
    explicit TrayIcons(Core& core) : core_(core) {}
    ~TrayIcons();
    TrayIcons(const TrayIcons&) = delete;
    TrayIcons& operator=(const TrayIcons&) = delete;

    std::expected<void, std::string> create(const application::handle::TrayIconSpec& spec,
                                            application::handle::TrayService::EventHandler handler);
    [[nodiscard]] bool exists(std::string_view id) const;
    [[nodiscard]] std::optional<application::handle::PhysicalRect> rect(std::string_view id) const;

    struct Icon {
        std::string id;
        application::handle::TrayService::EventHandler handler;
        GtkStatusIcon* status = nullptr;
        GObject* indicator = nullptr;  // AppIndicator
        GtkWidget* menu = nullptr;
    };

private:
    std::expected<void, std::string> create_indicator(Icon& icon, const application::handle::TrayIconSpec& spec);

    Core& core_;
    std::vector<std::unique_ptr<Icon>> icons_;
};

// Whether a status notifier host is there to show AppIndicator items (the
// watcher's name is owned on the session bus).
bool status_notifier_available();

}  // namespace halvix::shell
