/*
 * Starts a private Xvfb server, connects to it with Xlib, and gives tests ways to inspect and
 * drive what runs on it. `start` must succeed before any other method is used, because every
 * method goes through the `display_` connection it opens. Windows are found by walking the root's
 * direct children and filtering them by `_NET_WM_PID`, size hints, `_XEMBED_INFO` and
 * `_NET_WM_NAME`. Screen contents are read back with `XGetImage`, either to save as PNG or to
 * count colours. Input is injected through XTest or by focus and client-message requests, each
 * followed by `XSync` so the server has handled it before the call returns.
 */
#include "shell/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

namespace halvix::test_shell {

namespace {

// Reads one byte at a time until a newline and returns the text without it, or nullopt on timeout,
// end of file or read error. Each poll waits only for the time still left, clamped to at least 1
// ms, so the total wait stays near `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// Returns the raw bytes of a property of any type, read up to 1024 32-bit units, or an empty
// string when it is absent. `count` is the item count, which for an 8-bit string property is its
// byte length.
std::string property_text(Display* display, Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
}

// Returns a single CARDINAL, or -1 when the property is missing or does not hold exactly one item.
// Xlib hands back 32-bit items as C longs, hence the `long*` read.
long property_cardinal(Display* display, Window window, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr) {
        return -1;
    }
    const long value = count == 1 ? *reinterpret_cast<long*>(data) : -1;
    XFree(data);
    return value;
}

}  // namespace

// Spawns Xvfb with `-displayfd 1` so that it picks a free display number and prints it on stdout.
// Any failure returns an error; the partly built object is then destroyed, which kills the server.
std::expected<std::unique_ptr<PrivateDisplay>, std::string> PrivateDisplay::start(int width, int height) {
    std::unique_ptr<PrivateDisplay> display(new PrivateDisplay());
    platform::process::SpawnOptions options;
    options.executable = "/usr/bin/Xvfb";
    // For 800 by 600 this gives "800x600x24". `-nolisten tcp` keeps the server on local sockets,
    // and `-noreset` stops it resetting when its last client disconnects.
    options.args = {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten", "tcp", "-noreset"};
    options.pipe_stderr = false;
    auto server = platform::process::spawn(options);
    if (!server) return std::unexpected("Xvfb could not be started: " + server.error());
    display->server_ = std::move(*server);
    auto number = read_line(display->server_.stdout_fd(), std::chrono::seconds(20));
    // If Xvfb writes "99\n", `name_` becomes ":99".
    if (!number || number->empty()) return std::unexpected(std::string("Xvfb told no display number"));
    display->name_ = ":" + *number;
    // Windows come and go under the test's feet: an error about one is not fatal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display->display_ = XOpenDisplay(display->name_.c_str());
    if (display->display_ == nullptr) return std::unexpected("the test cannot open " + display->name_);
    return display;
}

// The connection is closed before the server is killed, and `wait` reaps the process; its result
// is ignored.
PrivateDisplay::~PrivateDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
    server_.kill();
    (void)server_.wait();
}

// Returns the first match in `XQueryTree` order, which lists siblings bottom to top in stacking
// order.
std::optional<unsigned long> PrivateDisplay::find_window(pid_t pid, std::string_view title) const {
    const auto found = find_windows([pid](pid_t owner) { return owner == pid; }, title);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Only direct children of the root are scanned. A window is kept when its pid is positive and
// accepted by `owned`, it is InputOutput, it has `WM_NORMAL_HINTS`, it has no `_XEMBED_INFO`, and
// its `_NET_WM_NAME` equals `title` byte for byte.
std::vector<unsigned long> PrivateDisplay::find_windows(const std::function<bool(pid_t)>& owned,
                                                        std::string_view title) const {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<unsigned long> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count) == 0) {
        return found;
    }
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    const Atom name_atom = XInternAtom(display_, "_NET_WM_NAME", False);
    for (unsigned int i = 0; i < count; ++i) {
        const long owner = property_cardinal(display_, children[i], pid_atom);
        // An absent pid property reads as -1 and is skipped here.
        if (owner <= 0 || !owned(static_cast<pid_t>(owner))) continue;
        // Not the toolkit's hidden client-leader window: a real top level has size hints.
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, children[i], &attributes) == 0 || attributes.c_class != InputOutput) {
            continue;
        }
        if (longs(children[i], "WM_NORMAL_HINTS", "WM_SIZE_HINTS").empty()) continue;
        // Nor a tray icon that no tray has taken yet (it bears the embedding protocol's info).
        if (!longs(children[i], "_XEMBED_INFO", "_XEMBED_INFO").empty()) continue;
        // A window with no `_NET_WM_NAME` reads as an empty string, so it matches only an empty
        // `title`.
        if (property_text(display_, children[i], name_atom) == title) found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
}

// `IsViewable` needs the window and all its ancestors to be mapped. A failed attribute query, such
// as for a destroyed window, also gives false.
bool PrivateDisplay::is_mapped(unsigned long window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    return attributes.map_state == IsViewable;
}

// The position is the window's origin translated into root coordinates. The size comes from the
// window attributes, which leave out the border.
WindowGeometry PrivateDisplay::geometry(unsigned long window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return WindowGeometry{x, y, attributes.width, attributes.height};
}

// Each atom is resolved with its own `XGetAtomName` round trip. An absent property yields an empty
// vector.
std::vector<std::string> PrivateDisplay::atoms(unsigned long window, const char* property) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024, False, XA_ATOM, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return names;
    }
    const auto* values = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
        char* name = XGetAtomName(display_, values[i]);
        names.emplace_back(name);
        XFree(name);
    }
    XFree(data);
    return names;
}

// Items are copied as longs, one per 32-bit item, as Xlib delivers them. `find_windows` uses only
// whether the result is empty.
std::vector<long> PrivateDisplay::longs(unsigned long window, const char* property, const char* type_name) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 1024, False,
                           XInternAtom(display_, type_name, False), &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return values;
    }
    const auto* items = reinterpret_cast<long*>(data);
    values.assign(items, items + count);
    XFree(data);
    return values;
}

// The result can be one of X's special values, None (0) or PointerRoot (1), rather than a real
// window.
unsigned long PrivateDisplay::focused() const {
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
}

// Each pixel is split into bits 16–23, 8–15 and 0–7 for red, green and blue, matching the 24-bit
// screen that `start` requests. For example, 0x336699 becomes 0x33, 0x66, 0x99.
std::expected<void, std::string> PrivateDisplay::screenshot(const std::filesystem::path& file,
                                                            std::optional<WindowGeometry> part) const {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root, &attributes);
    // A region that reaches outside the screen makes `XGetImage` fail, which returns the "could
    // not be read" error.
    const WindowGeometry area = part.value_or(WindowGeometry{0, 0, attributes.width, attributes.height});
    XImage* image = XGetImage(display_, root, area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::unexpected(std::string("the screen could not be read"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // `stride` is used rather than width × 3 because GdkPixbuf rows may be padded.
            guchar* out = pixels + y * stride + x * 3;
            out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
            out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
            out[2] = static_cast<guchar>(pixel & 0xff);
        }
    }
    XDestroyImage(image);
    // This overload throws if a parent directory cannot be created.
    std::filesystem::create_directories(file.parent_path());
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) != FALSE;
    g_object_unref(pixbuf);
    if (!saved) {
        // The message is copied before the GError is freed.
        std::string reason = error != nullptr ? error->message : "unknown";
        if (error != nullptr) g_error_free(error);
        return std::unexpected("the screenshot could not be written: " + reason);
    }
    return {};
}

// Counts distinct raw pixel values in `part`, returning 0 when it cannot be read. A region filled
// with one colour gives 1.
std::size_t PrivateDisplay::colours(WindowGeometry part) const {
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), part.x, part.y, static_cast<unsigned>(part.width),
                              static_cast<unsigned>(part.height), AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < part.height; ++y) {
        for (int x = 0; x < part.width; ++x) seen.insert(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return seen.size();
}

// Creates a 100×100 white window at (10, 600) once and reuses it afterwards. It waits for
// MapNotify because input focus cannot be set on a window that is not yet viewable. Other events
// read by this loop are discarded.
void PrivateDisplay::take_focus() {
    if (own_window_ == 0) {
        own_window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 600, 100, 100, 0, 0, 0xffffff);
        XSelectInput(display_, own_window_, StructureNotifyMask);
        XMapWindow(display_, own_window_);
        XEvent event{};
        do {
            XNextEvent(display_, &event);
        } while (event.type != MapNotify);
    }
    // `XSync` makes the focus change take effect before returning.
    XSetInputFocus(display_, own_window_, RevertToParent, CurrentTime);
    XSync(display_, False);
}

// Sets focus to any window and waits for the server, the same way `take_focus` does.
void PrivateDisplay::focus(unsigned long window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

// Moves the pointer first so the press and release land at (x, y). Button 1 is normally the left
// button.
void PrivateDisplay::click(int x, int y, unsigned int button) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XSync(display_, False);
}

// `keysym` is a keysym name such as "Return". An unknown name gives NoSymbol, whose keycode is 0.
void PrivateDisplay::press_key(const char* keysym) {
    const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym));
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

// Sends the `WM_DELETE_WINDOW` protocol message straight to the client, as a window manager would
// for a close request. The client decides whether to close. The second data slot carries the
// timestamp.
void PrivateDisplay::ask_to_close(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

}  // namespace halvix::test_shell
