/*
 * Runs a small X11 system tray on a connection of its own: `start` claims the tray selection for
 * screen 0 with a strip window at the top right, announces it on the root window, and only then
 * starts the thread that runs `serve`. That thread alone uses the connection; it docks each window
 * that asks and drops windows that are destroyed or reparented away. `icons_` is shared with
 * callers of `icons()` under `mutex_`. The destructor stops and joins the thread before closing
 * the display.
 */
#include "shell/system_tray.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>

namespace halvix::test_shell {

namespace {

constexpr long kRequestDock = 0;       // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kEmbeddedNotify = 0;    // XEMBED_EMBEDDED_NOTIFY
// Room for eight icons side by side: 8 × 24 = 192 pixels.
constexpr int kStripWidth = 8 * SystemTray::kIconSize;

}  // namespace

std::expected<std::unique_ptr<SystemTray>, std::string> SystemTray::start(const std::string& display_name,
                                                                         int screen_width) {
    std::unique_ptr<SystemTray> tray(new SystemTray());
    // A connection of its own: the tray's thread is the only one that uses it.
    tray->display_ = XOpenDisplay(display_name.c_str());
    // Each early return drops the unique_ptr; the destructor then finds no joinable thread and
    // closes the display, which also removes any window made on it.
    if (tray->display_ == nullptr) return std::unexpected("the tray cannot open " + display_name);
    Display* d = tray->display_;
    const Window root = DefaultRootWindow(d);
    const Atom selection = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    // Gives up before making any window when the selection already has an owner.
    if (XGetSelectionOwner(d, selection) != None) {
        return std::unexpected(std::string("another system tray runs on the display"));
    }

    // Places the strip's right edge on the screen's right edge; for a 1440-pixel screen, x = 1440
    // − 192 = 1248.
    tray->x_ = screen_width - kStripWidth;
    tray->strip_ = XCreateSimpleWindow(d, root, tray->x_, 0, kStripWidth, kIconSize, 0, 0, 0x303030);
    XSetWindowAttributes attributes{};
    // Keeps any window manager from moving or framing the strip.
    attributes.override_redirect = True;
    XChangeWindowAttributes(d, tray->strip_, CWOverrideRedirect, &attributes);
    // The substructure mask delivers DestroyNotify and ReparentNotify for windows docked in the
    // strip, which `serve` acts on.
    XSelectInput(d, tray->strip_, SubstructureNotifyMask | StructureNotifyMask);
    const long horizontal = 0;
    XChangeProperty(d, tray->strip_, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&horizontal), 1);
    const long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(d, DefaultScreen(d))));
    XChangeProperty(d, tray->strip_, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&visual), 1);
    XMapRaised(d, tray->strip_);

    XSetSelectionOwner(d, selection, tray->strip_, CurrentTime);
    // Taking the selection reports no failure itself, so the owner is read back to see whether it
    // stuck.
    if (XGetSelectionOwner(d, selection) != tray->strip_) {
        return std::unexpected(std::string("the tray selection could not be taken"));
    }
    // Icons that started before the tray look for it again on this message.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = root;
    manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(tray->strip_);
    XSendEvent(d, root, False, StructureNotifyMask, &manager);
    XSync(d, False);

    SystemTray* self = tray.get();
    // The thread starts only after every X call above has been made, so its use of the connection
    // never overlaps with them.
    tray->loop_ = std::jthread([self](std::stop_token stop) { self->serve(stop); });
    return tray;
}

SystemTray::~SystemTray() {
    if (loop_.joinable()) {
        loop_.request_stop();
        loop_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
}

std::vector<unsigned long> SystemTray::icons() const {
    const std::lock_guard lock(mutex_);
    return icons_;
}

void SystemTray::serve(const std::stop_token& stop) {
    const Atom opcode = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    while (!stop.stop_requested()) {
        // With nothing queued, it waits at most 50 ms for the socket, so a stop request is seen
        // within about that long.
        if (XPending(display_) == 0) {
            // Woken by the server, or now and then to see whether to stop.
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            (void)::poll(&p, 1, 50);
            continue;
        }
        XEvent event{};
        XNextEvent(display_, &event);
        // For a dock request, `l[1]` holds the opcode and `l[2]` the icon's window.
        if (event.type == ClientMessage && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == kRequestDock) {
            dock(static_cast<unsigned long>(event.xclient.data.l[2]));
        } else if (event.type == DestroyNotify) {
            const std::lock_guard lock(mutex_);
            std::erase(icons_, event.xdestroywindow.window);
        } else if (event.type == ReparentNotify && event.xreparent.parent != strip_) {
            // Taken out of the tray by its owner: no longer one of its icons.
            const std::lock_guard lock(mutex_);
            std::erase(icons_, event.xreparent.window);
        }
    }
}

void SystemTray::dock(unsigned long icon) {
    std::size_t slot = 0;
    {
        const std::lock_guard lock(mutex_);
        // A repeated dock request for an icon already docked does nothing.
        if (std::find(icons_.begin(), icons_.end(), icon) != icons_.end()) return;
        // The icon's slot is the number of icons now docked; the third gets x = 2 × 24 = 48.
        slot = icons_.size();
    }
    XSelectInput(display_, icon, StructureNotifyMask | PropertyChangeMask);
    XReparentWindow(display_, icon, strip_, static_cast<int>(slot) * kIconSize, 0);
    XResizeWindow(display_, icon, kIconSize, kIconSize);
    // Tells the icon who embeds it (version 0 of the protocol), then shows it.
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = XInternAtom(display_, "_XEMBED", False);
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kEmbeddedNotify;
    notify.xclient.data.l[2] = 0;
    notify.xclient.data.l[3] = static_cast<long>(strip_);
    notify.xclient.data.l[4] = 0;
    XSendEvent(display_, icon, False, NoEventMask, &notify);
    XMapRaised(display_, icon);
    XSync(display_, False);
    // The lock is not held during the X calls; only the `serve` thread calls `dock`, so the
    // earlier duplicate check still holds here.
    const std::lock_guard lock(mutex_);
    icons_.push_back(icon);
}

}  // namespace halvix::test_shell
