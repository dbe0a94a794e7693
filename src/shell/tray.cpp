/*
 * Shows tray icons for the GTK shell in one of two ways: as a status notifier item through
 * libayatana-appindicator3, loaded at run time, or as a deprecated GtkStatusIcon in the X11 system
 * tray. TrayIcons::create checks the PNG, picks the way from HALVIX_TRAY, from whether the session
 * bus has an owner for the watcher's name and from whether the library loads, and then builds that
 * way's objects on a heap-allocated Icon. Each Icon's address is passed as signal user data, so
 * icons live behind unique_ptrs and keep their address while icons_ grows. Clicks reach the Icon's
 * handler through deliver. The destructor disconnects and releases the GTK objects, and rect has
 * an answer only for the status icon.
 */
#include "shell/tray.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "common/try.hpp"
#include "platform/shared_library.hpp"
#include "shell/core.hpp"
#include "shell/main_window.hpp"

namespace halvix::shell {

using application::handle::MouseButton;
using application::handle::MouseButtonState;
using application::handle::PhysicalRect;
using application::handle::TrayIconEvent;

namespace {

// The part of libayatana-appindicator3 the tray uses, loaded on first use.
struct AppIndicatorApi {
    // Function pointers filled by SharedLibrary::bind from the app_indicator_ symbols named in
    // appindicator; they stay null until bound.
    GObject* (*new_with_path)(const gchar* id, const gchar* icon_name, int category, const gchar* theme_path) = nullptr;
    void (*set_status)(GObject* indicator, int status) = nullptr;
    void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
    void (*set_title)(GObject* indicator, const gchar* title) = nullptr;
    void (*set_icon_full)(GObject* indicator, const gchar* icon_name, const gchar* description) = nullptr;

    // The library's category and status values used here, passed through the int parameters above.
    static constexpr int kCategoryApplicationStatus = 0;
    static constexpr int kStatusActive = 1;
};

// Loads and binds only once, because the function-local static's lambda runs on the first call
// alone. Its result, success or error text, is kept for the process, so a failed load is never
// retried and every later call gives the same error or the same pointer.
std::expected<const AppIndicatorApi*, std::string> appindicator() {
    static const std::expected<AppIndicatorApi, std::string> api = []() -> std::expected<AppIndicatorApi, std::string> {
        auto library = platform::shared_library::SharedLibrary::open({"libayatana-appindicator3.so.1"});
        HALVIX_TRY(library);
        AppIndicatorApi loaded;
        // All five binds share this one error text, which is checked once after the last bind; any
        // text in it rejects the whole API.
        std::string error;
        library->bind(loaded.new_with_path, "app_indicator_new_with_path", error);
        library->bind(loaded.set_status, "app_indicator_set_status", error);
        library->bind(loaded.set_menu, "app_indicator_set_menu", error);
        library->bind(loaded.set_title, "app_indicator_set_title", error);
        library->bind(loaded.set_icon_full, "app_indicator_set_icon_full", error);
        if (!error.empty()) return std::unexpected(error);
        return loaded;
    }();
    HALVIX_TRY(api);
    // The address of the static's value, which stays valid for the rest of the process.
    return &*api;
}

// Decodes PNG bytes held in memory with a GdkPixbufLoader. On success it returns a pixbuf carrying
// its own reference, which the caller must g_object_unref. On failure it returns the loader's
// GError message, or "not an image" when the loader gave no pixbuf and no error.
std::expected<GdkPixbuf*, std::string> decode_png(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return std::unexpected(std::string("the tray icon's image cannot be read: no PNG loader"));
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                                 &error) != FALSE;
    // Close is tried only after a successful write, so error holds at most one GError.
    const bool closed = written && gdk_pixbuf_loader_close(loader, &error) != FALSE;
    // After a failed write the loader is still closed, with no error out, so the write's error
    // stays the one reported.
    if (!written) gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pixbuf = closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
        std::string reason = error != nullptr ? error->message : "not an image";
        if (error != nullptr) g_error_free(error);
        g_object_unref(loader);
        return std::unexpected(fmt::format("the tray icon's image cannot be read: {}", reason));
    }
    // The pixbuf belongs to the loader, so a reference is taken before the loader is dropped;
    // otherwise the pixbuf would go with it.
    g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

double scale() { return display_scale(); }

// The rectangle of an icon in the X11 system tray, in physical pixels.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
std::optional<PhysicalRect> status_icon_rect(GtkStatusIcon* status) {
    // An icon not yet embedded in a tray has no geometry to report.
    if (gtk_status_icon_is_embedded(status) == FALSE) return std::nullopt;
    GdkRectangle area{};
    if (gtk_status_icon_get_geometry(status, nullptr, &area, nullptr) == FALSE) return std::nullopt;
    const double s = scale();
    // Scales GTK's area into physical pixels: an area at x=100 with width 24 on a display scale of
    // 2 becomes x=200 with width 48.
    return PhysicalRect{area.x * s, area.y * s, area.width * s, area.height * s};
}
G_GNUC_END_IGNORE_DEPRECATIONS

void deliver(TrayIcons::Icon& icon, TrayIconEvent event) {
    // An icon made with an empty handler drops its events.
    if (icon.handler) icon.handler(event);
}

// Maps press and release signals to TrayIconEvents. Buttons 1 to 3 become Left, Middle and Right;
// any other button returns FALSE so GTK goes on handling it. A double press becomes DoubleClick
// and keeps the default state, while a single press or release becomes a Click that is Down or Up.
// Other event types, such as a triple press, are passed on. TRUE marks the event as handled.
gboolean on_status_button(GtkStatusIcon* status, GdkEventButton* event, gpointer data) {
    auto& icon = *static_cast<TrayIcons::Icon*>(data);
    TrayIconEvent delivered;
    switch (event->button) {
        case 1: delivered.button = MouseButton::Left; break;
        case 2: delivered.button = MouseButton::Middle; break;
        case 3: delivered.button = MouseButton::Right; break;
        default: return FALSE;
    }
    if (event->type == GDK_2BUTTON_PRESS) {
        delivered.kind = TrayIconEvent::Kind::DoubleClick;
    } else if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
        delivered.kind = TrayIconEvent::Kind::Click;
        delivered.state = event->type == GDK_BUTTON_PRESS ? MouseButtonState::Down : MouseButtonState::Up;
    } else {
        return FALSE;
    }
    // The rect stays unset while the icon is not embedded.
    if (auto rect = status_icon_rect(status)) delivered.rect = *rect;
    deliver(icon, delivered);
    return TRUE;
}

// A status notifier item tells neither clicks nor where it is: its menu's one
// entry stands for the click, and the pointer (which is on the menu, next to
// the icon) for the icon's place, at the edge of the work area nearest to it.
void on_indicator_activate(GtkMenuItem*, gpointer data) {
    auto& icon = *static_cast<TrayIcons::Icon*>(data);
    TrayIconEvent delivered;
    delivered.kind = TrayIconEvent::Kind::Click;
    delivered.button = MouseButton::Left;
    delivered.state = MouseButtonState::Up;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    // Without a pointer or a monitor, the event is still delivered, but with no rect.
    if (pointer != nullptr) {
        int x = 0;
        int y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        if (monitor != nullptr) {
            GdkRectangle work{};
            GdkRectangle whole{};
            gdk_monitor_get_workarea(monitor, &work);
            gdk_monitor_get_geometry(monitor, &whole);
            // GDK gives integer scale factors; the logical pointer and work-area values are
            // multiplied into physical pixels.
            const double s = gdk_monitor_get_scale_factor(monitor);
            // The half of the whole monitor that holds the pointer picks the edge: on a monitor at
            // y=0 with height 1080, y=10 counts as upper and y=1070 as lower.
            const bool upper = y < whole.y + whole.height / 2;
            // Placed below an icon at the top edge (4 pixels under it), above one at the bottom.
            const double edge = upper ? work.y * s - 4 : (work.y + work.height) * s + 4;
            // A zero-size rectangle, that is a point at the pointer's x on the chosen edge.
            delivered.rect = PhysicalRect{x * s, edge, 0, 0};
        }
    }
    deliver(icon, delivered);
}

}  // namespace

// Asks the session bus daemon, synchronously and with a 1000 ms timeout, whether the watcher's
// name has an owner. No bus, no reply or a timeout all give false, and the GError is freed on
// every path.
bool status_notifier_available() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    // The expected reply type "(b)" makes GDBus reject other replies, so the g_variant_get format
    // below always matches.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        gboolean value = FALSE;
        g_variant_get(reply, "(b)", &value);
        owned = value != FALSE;
        g_variant_unref(reply);
    }
    // A failed call may leave error set whether or not there was a reply, so it is freed here in
    // both cases.
    if (error != nullptr) g_error_free(error);
    // g_bus_get_sync returns a reference that must be dropped.
    g_object_unref(bus);
    return owned;
}

TrayIcons::~TrayIcons() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    for (auto& icon : icons_) {
        if (icon->status != nullptr) {
            // Disconnects the handlers whose data is this Icon before the Icon is freed along with
            // icons_ after this body.
            g_signal_handlers_disconnect_by_data(icon->status, icon.get());
            // Hides the icon so it leaves the tray even if another reference to it remains.
            gtk_status_icon_set_visible(icon->status, FALSE);
            g_object_unref(icon->status);
        }
        if (icon->indicator != nullptr) g_object_unref(icon->indicator);
        // Destroying the menu also destroys its one item, together with the activate handler that
        // points at this Icon.
        if (icon->menu != nullptr) gtk_widget_destroy(icon->menu);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Writes spec.png to web_data_dir/tray/halvix-tray-ID.png and makes the indicator with that folder
// as its theme path and that name as its icon, so the host finds the image by name. For the id
// "main", the file is halvix-tray-main.png and the indicator id is "halvix-main".
std::expected<void, std::string> TrayIcons::create_indicator(Icon& icon, const application::handle::TrayIconSpec& spec) {
    auto api = appindicator();
    HALVIX_TRY(api);
    // The item names its image by a file in a folder the host reads.
    const std::filesystem::path folder = core_.host.web_data_dir / "tray";
    const std::string icon_name = "halvix-tray-" + spec.id;
    std::error_code failed;
    // A failure to create the folder is not reported here; it shows up as the write failure below.
    std::filesystem::create_directories(folder, failed);
    {
        // trunc rewrites any image left by an earlier run under the same id. The block closes the
        // file before the indicator reads it.
        std::ofstream out(folder / (icon_name + ".png"), std::ios::binary | std::ios::trunc);
        out.write(spec.png.data(), static_cast<std::streamsize>(spec.png.size()));
        // Checked after the write, so a failure to open the file also ends up here.
        if (!out) return std::unexpected(fmt::format("the tray icon's image cannot be written to {}", folder.string()));
    }
    const std::string indicator_id = fmt::format("{}-{}", "halvix", spec.id);
    icon.indicator = (*api)->new_with_path(indicator_id.c_str(), icon_name.c_str(),
                                           AppIndicatorApi::kCategoryApplicationStatus, folder.c_str());
    if (icon.indicator == nullptr) return std::unexpected(std::string("the status notifier item could not be made"));
    (*api)->set_title(icon.indicator, spec.tooltip.c_str());
    (*api)->set_icon_full(icon.indicator, icon_name.c_str(), spec.tooltip.c_str());
    // A menu with one item labelled by the tooltip; activating that item is the only click this
    // kind of icon reports.
    icon.menu = gtk_menu_new();
    // Takes the floating menu as this Icon's own, to be destroyed in the destructor.
    g_object_ref_sink(icon.menu);
    GtkWidget* item = gtk_menu_item_new_with_label(spec.tooltip.c_str());
    // &icon is the signal data, so the Icon must keep its address, which its unique_ptr in icons_
    // gives it.
    g_signal_connect(item, "activate", G_CALLBACK(on_indicator_activate), &icon);
    gtk_menu_shell_append(GTK_MENU_SHELL(icon.menu), item);
    // The item is shown before the menu is handed to the indicator.
    gtk_widget_show_all(icon.menu);
    (*api)->set_menu(icon.indicator, GTK_MENU(icon.menu));
    (*api)->set_status(icon.indicator, AppIndicatorApi::kStatusActive);
    return {};
}

std::expected<void, std::string> TrayIcons::create(const application::handle::TrayIconSpec& spec,
                                                   application::handle::TrayService::EventHandler handler) {
    // Rejects a duplicate id before any work is done, which keeps ids unique for exists and rect.
    if (exists(spec.id)) return std::unexpected(fmt::format("a tray icon with the id {} exists", spec.id));
    // Decoded for both ways, which checks the PNG bytes early; this reference is dropped on each
    // path below.
    auto pixbuf = decode_png(spec.png);
    HALVIX_TRY(pixbuf);
    auto icon = std::make_unique<Icon>();
    icon->id = spec.id;
    icon->handler = std::move(handler);

    // HALVIX_TRAY set to "appindicator" forces the indicator even without a watcher, "statusicon"
    // forces the status icon, and any other value or none chooses automatically.
    const char* forced = std::getenv("HALVIX_TRAY");
    const std::string_view choice = forced != nullptr ? forced : "";
    const bool use_indicator =
        choice == "appindicator" || (choice != "statusicon" && status_notifier_available() && appindicator());
    if (use_indicator) {
        // On failure the unique_ptr frees the Icon and nothing is added to icons_.
        auto made = create_indicator(*icon, spec);
        if (!made) {
            g_object_unref(*pixbuf);
            return made;
        }
    } else {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        icon->status = gtk_status_icon_new_from_pixbuf(*pixbuf);
        gtk_status_icon_set_tooltip_text(icon->status, spec.tooltip.c_str());
        gtk_status_icon_set_title(icon->status, spec.tooltip.c_str());
        gtk_status_icon_set_name(icon->status, spec.id.c_str());
        // Press and release both go to on_status_button; GTK reports a double press as a press
        // whose type is GDK_2BUTTON_PRESS.
        g_signal_connect(icon->status, "button-press-event", G_CALLBACK(on_status_button), icon.get());
        g_signal_connect(icon->status, "button-release-event", G_CALLBACK(on_status_button), icon.get());
        gtk_status_icon_set_visible(icon->status, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // Drops the reference that decode_png returned.
    g_object_unref(*pixbuf);
    // An icon is added only after its backend is made, so exists and rect see only complete icons.
    icons_.push_back(std::move(icon));
    return {};
}

// A linear scan over icons_, where ids are unique because create refuses duplicates.
bool TrayIcons::exists(std::string_view id) const {
    for (const auto& icon : icons_) {
        if (icon->id == id) return true;
    }
    return false;
}

// Gives nullopt for an unknown id, for an indicator, and for a status icon that is not embedded.
std::optional<PhysicalRect> TrayIcons::rect(std::string_view id) const {
    for (const auto& icon : icons_) {
        if (icon->id != id) continue;
        if (icon->status != nullptr) return status_icon_rect(icon->status);
        return std::nullopt;  // a status notifier item does not tell
    }
    return std::nullopt;
}

}  // namespace halvix::shell
