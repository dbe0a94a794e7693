/*
 * Builds and drives the application's panel window: a GTK toplevel holding a WebKit view whose
 * pages come from the embedded assets through a custom URI scheme. The page's script messages go
 * either to the built-in page services or to the application's invoke callbacks. GTK and WebKit
 * signals reach PanelWindow through C trampolines that are handed the panel as user data, so the
 * destructor disconnects them by that pointer before destroying the window. Replies to the page
 * may be produced on any thread; they are posted back through the main loop, at most once per
 * message. Sizes are kept as logical points and converted with the window's integer scale factor
 * wherever physical pixels are asked for or given.
 */
#include "shell/main_window.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/core.h>
#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "application/handle/page_services.hpp"
#include "shell/bridge.hpp"
#include "shell/core.hpp"

namespace halvix::shell {

namespace json = common::json;
using application::handle::Monitor;
using application::handle::PhysicalSize;
using application::handle::WindowEvent;

namespace {

// Rounds to the nearest logical pixel: 301 physical at scale 2 gives 150.5, which lround makes
// 151.
int to_logical(double physical, double scale) { return static_cast<int>(std::lround(physical / scale)); }

// GDK gives the geometry in logical pixels, and multiplying by the monitor's integer scale gives
// physical ones: a 1920x1080 area at scale 2 becomes 3840x2160. Negative sizes are clamped to 0
// before the unsigned cast.
Monitor monitor_record(GdkMonitor* monitor) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    Monitor record;
    record.x = area.x * scale;
    record.y = area.y * scale;
    record.width = static_cast<std::uint32_t>(std::max(0, area.width * scale));
    record.height = static_cast<std::uint32_t>(std::max(0, area.height * scale));
    record.scale_factor = scale;
    return record;
}

// ---- C trampolines ----

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // TRUE stops GTK's default handler, so a close request never destroys the window.
    return static_cast<PanelWindow*>(self)->on_window_event(WindowEvent::CloseRequested) ? TRUE : FALSE;
}
// The focus and configure handlers return FALSE, so GTK's own handling of the event goes on.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<PanelWindow*>(self)->on_window_event(WindowEvent::FocusLost);
    return FALSE;
}
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<PanelWindow*>(self)->on_window_event(WindowEvent::Focused);
    return FALSE;
}
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<PanelWindow*>(self)->on_window_event(WindowEvent::Other);
    return FALSE;
}
// Connected only when the window can neither be resized, maximised nor minimised; the functions
// can be set only once the GdkWindow exists, hence on realize.
void on_realize(GtkWidget* widget, gpointer) {
    // Moved and closed by the application only: no resizing, minimising or maximising.
    if (GdkWindow* window = gtk_widget_get_window(widget)) {
        gdk_window_set_functions(window, static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
    }
}
// Returning TRUE tells WebKit that the reply will be given, later, through the reference that
// on_message takes.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer self) {
    static_cast<PanelWindow*>(self)->on_message(value, reply);
    return TRUE;
}
void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<PanelWindow*>(self)->on_scheme_request(request);
}
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<PanelWindow*>(self)->on_decide_policy(decision, type) ? TRUE : FALSE;
}
void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<PanelWindow*>(self)->on_web_process_terminated();
}

// Whether the set lets the window's page use the service's operation.
bool allowed(const application::handle::app_config::PermissionSet* permissions, std::string_view window,
             std::string_view service, std::string_view operation) {
    // A missing set, or one written for another window label, grants nothing; otherwise the
    // service and operation pair must equal one entry exactly.
    if (permissions == nullptr || permissions->window != window) return false;
    const application::handle::app_config::Permission wanted{service, operation};
    for (const auto& permission : permissions->allowed) {
        if (permission == wanted) return true;
    }
    return false;
}

// Takes a GLib-allocated string: copies it, frees it, and turns null into an empty string.
std::string owned(gchar* text) {
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
}

}  // namespace

// Linear scan with half-open bounds in physical pixels, so a point on the shared edge of two
// side-by-side monitors belongs to the right-hand one. A point outside every monitor, or no
// display at all, gives nullopt.
std::optional<Monitor> monitor_at(double x, double y) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        const Monitor monitor = monitor_record(gdk_display_get_monitor(display, i));
        if (x >= monitor.x && x < monitor.x + static_cast<double>(monitor.width) && y >= monitor.y &&
            y < monitor.y + static_cast<double>(monitor.height)) {
            return monitor;
        }
    }
    return std::nullopt;
}

std::optional<Monitor> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Falls back to the first monitor when the display names no primary one.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    return monitor_record(monitor);
}

double display_scale() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    // Without a display or any monitor the scale is 1; otherwise it is the primary or first
    // monitor's integer factor.
    return monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1.0;
}

// The first-screen report is switched on by the environment variable merely existing, whatever its
// value.
PanelWindow::PanelWindow(Core& core, const application::handle::app_config::AppConfig& config)
    : core_(core),
      label_(config.window.label),
      csp_(config.content_security_policy),
      width_(config.window.width),
      height_(config.window.height),
      report_first_screen_(g_getenv(std::string(bridge::kReportFirstScreenVariable).c_str()) != nullptr) {}

std::expected<std::unique_ptr<PanelWindow>, std::string> PanelWindow::create(
    Core& core, const application::handle::app_config::AppConfig& config) {
    // Without an asset lookup the scheme could serve nothing, so creation fails before any GTK or
    // WebKit object is made.
    if (core.host.find_asset == nullptr) return std::unexpected(std::string("the window shell has no page to show"));
    std::unique_ptr<PanelWindow> panel(new PanelWindow(core, config));
    const application::handle::app_config::WindowConfig& settings = config.window;

    // The page's data (local storage above all) lives in a folder of its own,
    // kept across restarts.
    std::error_code ignored;
    // Errors from creating the folders and from narrowing the permissions are ignored; the data
    // manager is given the paths regardless.
    const std::filesystem::path data = core.host.web_data_dir / "data";
    const std::filesystem::path cache = core.host.web_data_dir / "cache";
    std::filesystem::create_directories(data, ignored);
    // replace with owner_all leaves the base directory readable, writable and searchable by its
    // owner only.
    std::filesystem::permissions(core.host.web_data_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    panel->context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    // The context holds its own reference to the data manager, so the local one is dropped at
    // once.
    g_object_unref(data_manager);
    webkit_web_context_set_cache_model(panel->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(panel->context_, FALSE);
    const std::string scheme(bridge::kScheme);
    // The panel pointer given here is the user data that on_scheme receives; the destructor
    // releases the context only after the window and view are gone.
    webkit_web_context_register_uri_scheme(panel->context_, scheme.c_str(), &on_scheme, panel.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(panel->context_);
    // Registered as secure, so its pages count as a secure origin, and as CORS-enabled, so
    // cross-origin requests may target it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(bridge::kHandlerName);
    // On failure the panel owns only the context so far, which its destructor releases when the
    // unique_ptr drops it; the content manager is released here.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr)) {
        g_object_unref(content);
        return std::unexpected(std::string("the page's message handler could not be registered"));
    }
    // The detailed signal name limits the handler to messages sent to this handler name.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(on_script_message), panel.get());

    WebKitSettings* web_settings = webkit_settings_new_with_settings(
        "enable-javascript", settings.javascript ? TRUE : FALSE, "enable-developer-extras", FALSE,
        "javascript-can-open-windows-automatically", FALSE, "enable-page-cache", FALSE, "enable-html5-local-storage",
        TRUE, "enable-back-forward-navigation-gestures", FALSE,
        // A small page: drawn by the processor, the page's process needs no GL of its own.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    // The view takes its own references to the content manager and the settings, so the local ones
    // are released next.
    panel->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", panel->context_,
                                                "user-content-manager", content, "settings", web_settings, nullptr));
    g_object_unref(content);
    g_object_unref(web_settings);
    g_signal_connect(panel->view_, "decide-policy", G_CALLBACK(on_policy), panel.get());
    g_signal_connect(panel->view_, "web-process-terminated", G_CALLBACK(on_terminated), panel.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    panel->window_ = window;
    const std::string title(settings.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations ? TRUE : FALSE);
    // A window that GTK itself keeps from resizing takes its content's natural
    // size, which for a web view is the document's: the panel's size is the
    // application's instead, fixed through the size hints (set_size).
    panel->fixed_size_ = !settings.resizable;
    // Resizable to GTK even for a fixed panel; apply_size enforces the fixed size with equal
    // minimum and maximum hints.
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(window), settings.closable ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), settings.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings.skip_taskbar ? TRUE : FALSE);
    // The skip-taskbar setting also keeps the window out of pagers.
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), settings.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), settings.focusable ? TRUE : FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), settings.focus ? TRUE : FALSE);
    // The realize hook that limits the window manager to move and close is installed only when all
    // three are off.
    if (!settings.resizable && !settings.maximizable && !settings.minimizable) {
        g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(panel->view_));
    // Applied at once rather than through set_size's idle, so the window has its size before it is
    // first shown.
    panel->apply_size();
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), panel.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), panel.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), panel.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), panel.get());
    // Only the view is shown here; the window itself appears when the visible setting calls show,
    // or later.
    gtk_widget_show(GTK_WIDGET(panel->view_));

    // Where the panel appears before the tray icon gives a place: the top
    // right corner of the primary monitor's work area, where the desktops
    // keep their status icons.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
    if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (settings.center) {
        panel->center();
    } else if (monitor != nullptr) {
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        // For example, a work area 1920 wide at x 0 and a panel 360 wide put the window at x 1552:
        // 8 points from the right edge and 4 below the top.
        gtk_window_move(GTK_WINDOW(window), work.x + work.width - static_cast<int>(std::lround(settings.width)) - 8,
                        work.y + 4);
    }

    const std::string url = bridge::page_url(settings.url);
    // Loading starts before the window is shown; the scheme's pages are served by
    // on_scheme_request.
    webkit_web_view_load_uri(panel->view_, url.c_str());
    if (settings.visible) panel->show();
    return panel;
}

PanelWindow::~PanelWindow() {
    // A pending resize would otherwise call apply_size on a freed panel.
    if (resize_source_ != 0) g_source_remove(resize_source_);
    if (window_ != nullptr) {
        // Handlers are disconnected by the panel pointer first, so no signal emitted while the
        // window is destroyed reaches this panel.
        g_signal_handlers_disconnect_by_data(window_, this);
        if (view_ != nullptr) {
            g_signal_handlers_disconnect_by_data(view_, this);
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
            if (content != nullptr) g_signal_handlers_disconnect_by_data(content, this);
        }
        gtk_widget_destroy(window_);
    }
    // The context goes last, after the view that uses it.
    if (context_ != nullptr) g_object_unref(context_);
}

void PanelWindow::show() {
    gtk_widget_show(window_);
}

void PanelWindow::hide() { gtk_widget_hide(window_); }

void PanelWindow::set_focus() {
    // The time of the event being handled, or GDK_CURRENT_TIME when there is none.
    guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    // Without an event to answer (a request from the page or a task), the
    // server's time: a focus request with no time is one that window
    // managers may refuse.
    if (time == GDK_CURRENT_TIME) {
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    }
#endif
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
}

void PanelWindow::center() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    GdkMonitor* monitor = nullptr;
    // Prefers the monitor the window is on once it has a GdkWindow; otherwise the primary monitor,
    // then the first.
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const int w = static_cast<int>(std::lround(width_));
    const int h = static_cast<int>(std::lround(height_));
    // Centres the requested size, not the window's current one: a 1920x1040 work area and a
    // 400x300 panel give offsets of 760 and 370.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

void PanelWindow::set_size(double width, double height) {
    width_ = width;
    height_ = height;
    // Calls made before the idle runs only update the stored size, so one idle source applies the
    // latest size asked for.
    if (resize_source_ != 0) return;
    // Applied once the loop is free: a resize asked for while the page's
    // message is being handled would reach the page inside its own
    // rendering step.
    resize_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<PanelWindow*>(self)->apply_size();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void PanelWindow::apply_size() {
    // Cleared first because the idle callback returns G_SOURCE_REMOVE; a direct call, as from
    // create, leaves it 0 as well.
    resize_source_ = 0;
    // Rounded and kept at least 1, so 0.4 becomes 1 and 359.6 becomes 360.
    const int w = std::max(1, static_cast<int>(std::lround(width_)));
    const int h = std::max(1, static_cast<int>(std::lround(height_)));
    gtk_widget_set_size_request(GTK_WIDGET(view_), w, h);
    // Equal minimum and maximum hints keep the user from resizing, while the application can still
    // change the size through these calls.
    if (fixed_size_) {
        GdkGeometry hints{};
        hints.min_width = hints.max_width = w;
        hints.min_height = hints.max_height = h;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    // The size request sets only a minimum, so gtk_window_resize is needed for the window to
    // shrink as well as grow.
    gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void PanelWindow::set_position(std::int32_t x, std::int32_t y) {
    // Physical to logical: at scale 2, position 1001,400 becomes 501,200, since 500.5 rounds up.
    const double scale = scale_factor();
    gtk_window_move(GTK_WINDOW(window_), to_logical(x, scale), to_logical(y, scale));
}

PhysicalSize PanelWindow::outer_size() const {
    // The size asked for, which the window takes at its next configure, plus
    // the frame around it when it has one.
    const double scale = scale_factor();
    double frame_width = 0;
    double frame_height = 0;
    // The frame is measured only once the window is realized; before that the size is the
    // content's alone.
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk != nullptr && gtk_widget_get_realized(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        frame_width = std::max(0, frame.width - gdk_window_get_width(gdk));
        frame_height = std::max(0, frame.height - gdk_window_get_height(gdk));
    }
    // The rounded logical size plus the frame, then scaled: a 360-point panel with no frame at
    // scale 2 reports 720.
    return PhysicalSize{static_cast<std::uint32_t>(std::lround((std::round(width_) + frame_width) * scale)),
                        static_cast<std::uint32_t>(std::lround((std::round(height_) + frame_height) * scale))};
}

// GTK 3 scale factors are integers, returned here as a double.
double PanelWindow::scale_factor() const { return gtk_widget_get_scale_factor(window_); }

bool PanelWindow::is_visible() const { return gtk_widget_get_visible(window_) != FALSE; }

void PanelWindow::set_skip_taskbar(bool skip) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip ? TRUE : FALSE);
}

bool PanelWindow::on_window_event(WindowEvent event) {
    // The handler returns whether it prevented the event; without a handler nothing is prevented,
    // so a close hides the window.
    const bool prevented = handler_ ? handler_(event) : false;
    if (event == WindowEvent::CloseRequested && !prevented) {
        // The window lives as long as the application: a close that nothing
        // prevents hides it.
        hide();
    }
    // The delete event never destroys the window.
    return event == WindowEvent::CloseRequested;
}

void PanelWindow::emit(std::string_view name, const json::Json& payload) {
    const char* uri = webkit_web_view_get_uri(view_);
    // A view with no URI yet, nothing loaded, drops the event too.
    if (uri == nullptr || !bridge::is_own_origin(uri)) return;
    const std::string script = bridge::event_script(name, payload);
    // The script is run without a cancellable, callback or result.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void PanelWindow::answer(const std::shared_ptr<Core>& core, WebKitScriptMessageReply* reply, JSCContext* context,
                         std::string text) {
    // The reply may come from any thread; WebKit takes it on the main thread.
    core->loop.post([reply, context, text = std::move(text)](bool run) {
        if (!run) return;  // the application is ending: the page goes with it
        // The string is made in the page's own JavaScript context; the reply and context
        // references taken in on_message are released after it is returned.
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void PanelWindow::on_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // Both the reply and the JavaScript context are referenced because the answer may come later
    // and from another thread.
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(raw_reply);
    auto* context = static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value)));
    // One answer per message, whoever calls it and however often.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // shared_from_this requires Core to be owned by a shared_ptr already; the copy keeps it alive
    // for a reply that arrives after this call returns.
    std::shared_ptr<Core> core = core_.shared_from_this();
    auto send = [core, reply, context, answered](std::string text) {
        // exchange returns the previous value, so only the first caller gets through; later calls
        // are dropped.
        if (answered->exchange(true)) return;
        answer(core, reply, context, std::move(text));
    };

    const char* uri = webkit_web_view_get_uri(view_);
    // A page outside the application's origin gets an error, and its message is not parsed.
    if (uri == nullptr || !bridge::is_own_origin(uri)) {
        send(bridge::error_reply("the page is not the application's"));
        return;
    }
    // The JavaScript value is serialised to JSON text without indentation, then parsed as a bridge
    // message.
    auto message = bridge::parse_message(owned(jsc_value_to_json(value, 0)));
    if (!message) {
        send(bridge::error_reply(message.error()));
        return;
    }
    // The service and first-screen paths answer through this wrapper, which turns a result into an
    // ok or error reply text.
    application::handle::PageReply page_reply = [send](std::expected<json::OrderedJson, std::string> result) {
        send(result ? bridge::ok_reply(*result) : bridge::error_reply(result.error()));
    };
    if (message->kind == bridge::Message::Kind::FirstScreen) {
        if (report_first_screen_) {
            // The line is the first-screen marker followed by wall-clock milliseconds since the
            // epoch; stderr is flushed so that a reader sees it at once.
            fmt::print(stderr, "{}{}\n", bridge::kFirstScreenLine, g_get_real_time() / 1000);
            std::fflush(stderr);
        }
        page_reply(json::OrderedJson(nullptr));
        return;
    }
    if (message->kind == bridge::Message::Kind::Service) {
        handle_service(message->name, message->args, std::move(page_reply));
        return;
    }
    const application::handle::PageInvokeHandler& invoke = core_.callbacks.on_invoke;
    // A missing invoke handler, or one that returns false because it does not know the command,
    // gives the same not-found error.
    if (!invoke || !invoke(message->name, message->args, page_reply)) {
        send(bridge::error_reply(fmt::format("command {} not found", message->name)));
    }
}

void PanelWindow::handle_service(const std::string& name, const json::Json& args, application::handle::PageReply reply) {
    // The name must split into a service and an operation; a name that does not split is refused,
    // as is any call when the config has no permission set.
    const auto parts = bridge::split_service(name);
    const application::handle::app_config::PermissionSet* permissions = core_.config ? core_.config->permissions : nullptr;
    if (!parts || permissions == nullptr || !allowed(permissions, label_, parts->first, parts->second)) {
        reply(std::unexpected(fmt::format("{} not allowed", name)));
        return;
    }
    // The version and restart services are answered here; every other allowed service goes to the
    // application.
    if (name == application::handle::page_service::kAppVersion) {
        reply(json::OrderedJson(std::string(core_.config->version)));
        return;
    }
    if (name == application::handle::page_service::kProcessRestart) {
        // The reply and the exit both go through the loop's queue, in that order, so the page's
        // answer is queued before the restart runs.
        reply(json::OrderedJson(nullptr));
        std::shared_ptr<Core> core = core_.shared_from_this();
        core_.loop.post([core](bool run) {
            if (run) core->exit(0, true);
        });
        return;
    }
    // The other services the page may use (the updater's) are the application's.
    const application::handle::PageInvokeHandler& invoke =
        core_.callbacks.on_service ? core_.callbacks.on_service : core_.callbacks.on_invoke;
    // on_service takes precedence; without it the generic invoke handler is asked.
    if (!invoke || !invoke(name, args, reply)) reply(std::unexpected(fmt::format("service {} not found", name)));
}

void PanelWindow::on_scheme_request(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A URI outside the application's scheme and origin yields no path, and so a 404.
    const std::optional<std::string> path = uri != nullptr ? bridge::own_path(uri) : std::nullopt;
    application::handle::app_config::Asset found{};
    bool served = false;
    if (path) {
        if (auto asset = core_.host.find_asset(*path)) {
            found = *asset;
            served = true;
        }
    }
    // On a miss the asset stays empty, so the 404 has an empty body.
    const std::string_view bytes = found.bytes;
    // No copy: the stream reads the answer's own bytes, which live as long as
    // the process or, when decoded for this answer, as long as the stream.
    GInputStream* stream = nullptr;
    if (found.decoded) {
        using Owner = std::shared_ptr<const std::string>;
        // The free function deletes the heap-held shared_ptr, dropping this answer's share of the
        // decoded string.
        GBytes* data = g_bytes_new_with_free_func(
            bytes.data(), bytes.size(), [](gpointer owner) { delete static_cast<Owner*>(owner); },
            new Owner(found.decoded));
        stream = g_memory_input_stream_new_from_bytes(data);
        g_bytes_unref(data);
    } else {
        // No free function, since these bytes are not the stream's to release.
        stream = g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    if (served) {
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        // The MIME type alone (a stylesheet whose type carries parameters is
        // refused under nosniff); the whole type with its charset as the header.
        const std::string type(found.content_type);
        // For example, "text/css; charset=utf-8" gives "text/css"; a type without ';' is kept
        // whole, since find returns npos and substr then takes everything.
        const std::string mime = type.substr(0, type.find(';'));
        webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    } else {
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every answer, the 404 included, carries the content security policy, nosniff and no-store
    // headers.
    soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
    if (served) soup_message_headers_append(headers, "Content-Type", std::string(found.content_type).c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    // The response holds the stream, so both local references can go once the request is finished.
    g_object_unref(stream);
}

bool PanelWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Requests for new windows are always ignored; returning true tells WebKit that the decision
    // has been made.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // Other decision types, such as responses, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // Returning false lets WebKit's default accept a navigation within the application's own
    // origin.
    if (uri != nullptr && bridge::is_own_origin(uri)) return false;
    // The page never leaves the application's own origin.
    webkit_policy_decision_ignore(decision);
    return true;
}

void PanelWindow::on_web_process_terminated() {
    // The page's process ended under it (crash, memory): load the page again.
    webkit_web_view_reload(view_);
}

}  // namespace halvix::shell
