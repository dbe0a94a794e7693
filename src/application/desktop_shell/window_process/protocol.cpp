/*
 * Converts the shell's records to and from the JSON the application and its window process
 * exchange. Each *_json writer has a *_from reader that checks types and ranges. On bad input a
 * reader returns an error string, mostly built by malformed, instead of a partial record. Event
 * enums travel by name through the two tables, other enums as integers and bytes as Base64.
 * window_config_from copies every text into the ReceivedConfig it returns, so the configuration's
 * views stay valid as long as that object lives.
 */
#include "application/desktop_shell/window_process/protocol.hpp"

#include <array>
#include <utility>

#include "common/encoding.hpp"

namespace halvix::application::desktop_shell::window_process {

namespace {

// Both lookups search these tables, so a pair added here is written and read alike. Both tables
// also hold an Other entry, so the "Other" that name_of falls back to reads back as Other.
constexpr std::array<std::pair<handle::WindowEvent, std::string_view>, 4> kWindowEvents{{
    {handle::WindowEvent::CloseRequested, "CloseRequested"},
    {handle::WindowEvent::FocusLost, "FocusLost"},
    {handle::WindowEvent::Focused, "Focused"},
    {handle::WindowEvent::Other, "Other"},
}};
constexpr std::array<std::pair<handle::LifecycleEvent, std::string_view>, 4> kLifecycle{{
    {handle::LifecycleEvent::Exit, "Exit"},
    {handle::LifecycleEvent::Resumed, "Resumed"},
    {handle::LifecycleEvent::Reopen, "Reopen"},
    {handle::LifecycleEvent::Other, "Other"},
}};

// A linear search. A value absent from the table is written as "Other".
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
    for (const auto& [e, name] : table) {
        if (e == value) return name;
    }
    return "Other";
}
// The match is exact and case-sensitive. An unknown name gives nullopt, which the handlers in the
// shell treat as an event to drop.
template <typename E, std::size_t N>
std::optional<E> value_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view name) {
    for (const auto& [e, n] : table) {
        if (n == name) return e;
    }
    return std::nullopt;
}

// The error names what was malformed; for example, malformed("monitor") reads "the window process
// sent a malformed monitor".
std::unexpected<std::string> malformed(std::string_view what) {
    return std::unexpected(std::string("the window process sent a malformed ") + std::string(what));
}

// Writes `out` only when the member is present and numeric (integers count), so on false the
// caller's variable keeps its prior value.
bool number_member(const OrderedJson& value, const char* key, double& out) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_number()) return false;
    out = found->get<double>();
    return true;
}

// A missing or non-boolean member gives `fallback`, so a 0 or a "true" string never sets a flag.
bool flag(const OrderedJson& value, const char* key, bool fallback) {
    const auto found = value.find(key);
    return found != value.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

}  // namespace

std::string_view window_event_name(handle::WindowEvent event) { return name_of(kWindowEvents, event); }
std::optional<handle::WindowEvent> window_event_from(std::string_view name) { return value_of(kWindowEvents, name); }
std::string_view lifecycle_name(handle::LifecycleEvent event) { return name_of(kLifecycle, event); }
std::optional<handle::LifecycleEvent> lifecycle_from(std::string_view name) { return value_of(kLifecycle, name); }

// Gives an empty string for a non-object, a missing key or a non-string member; for example,
// {"id": 5} reads as no id.
std::string text_arg(const OrderedJson& args, const char* key) {
    if (!args.is_object()) return {};
    const auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Anything but a numeric member of an object gives 0, the same as an explicit 0.
double number_arg(const OrderedJson& args, const char* key) {
    double value = 0;
    return args.is_object() && number_member(args, key, value) ? value : 0.0;
}

// An absent monitor is sent as JSON null, which monitor_from reads back as no monitor rather than
// as an error.
OrderedJson monitor_json(const std::optional<handle::Monitor>& monitor) {
    if (!monitor) return nullptr;
    return OrderedJson{{"x", monitor->x},
                       {"y", monitor->y},
                       {"width", monitor->width},
                       {"height", monitor->height},
                       {"scale", monitor->scale_factor}};
}

// Null is a valid answer meaning no monitor. Anything else must be an object with all five numbers
// and a non-negative width and height.
std::expected<std::optional<handle::Monitor>, std::string> monitor_from(const OrderedJson& value) {
    if (value.is_null()) return std::optional<handle::Monitor>();
    double x = 0, y = 0, width = 0, height = 0, scale = 0;
    if (!value.is_object() || !number_member(value, "x", x) || !number_member(value, "y", y) ||
        !number_member(value, "width", width) || !number_member(value, "height", height) ||
        !number_member(value, "scale", scale) || width < 0 || height < 0) {
        return malformed("monitor");
    }
    // The casts truncate toward zero, so {"x": -3.9, "width": 1920.5} gives x -3 and width 1920.
    // The earlier negative check keeps the unsigned casts from wrapping.
    return handle::Monitor{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::uint32_t>(width),
                   static_cast<std::uint32_t>(height), scale};
}

OrderedJson rect_json(const std::optional<handle::PhysicalRect>& rect) {
    if (!rect) return nullptr;
    return OrderedJson{{"x", rect->x}, {"y", rect->y}, {"width", rect->width}, {"height", rect->height}};
}

// As with monitors, null means no rectangle and is not an error here; tray_event_from is the
// reader that rejects it.
std::expected<std::optional<handle::PhysicalRect>, std::string> rect_from(const OrderedJson& value) {
    if (value.is_null()) return std::optional<handle::PhysicalRect>();
    handle::PhysicalRect rect;
    // number_member writes straight into the rectangle, so its coordinates are doubles. On failure
    // the half-filled rectangle is dropped.
    if (!value.is_object() || !number_member(value, "x", rect.x) || !number_member(value, "y", rect.y) ||
        !number_member(value, "width", rect.width) || !number_member(value, "height", rect.height)) {
        return malformed("rectangle");
    }
    return rect;
}

// The enums go out as their integer values, which tray_event_from range-checks on the way back.
OrderedJson tray_event_json(std::string_view id, const handle::TrayIconEvent& event) {
    return OrderedJson{{"id", std::string(id)},
                       {"kind", static_cast<int>(event.kind)},
                       {"button", static_cast<int>(event.button)},
                       {"state", static_cast<int>(event.state)},
                       {"rect", rect_json(event.rect)}};
}

std::expected<handle::TrayIconEvent, std::string> tray_event_from(const OrderedJson& value) {
    double kind = -1, button = -1, state = -1;
    // The -1 starting values lie outside every accepted range: kind 0 to 4, button 0 to 2, state 0
    // or 1. A fraction within range passes and is truncated, so a kind of 2.7 becomes 2.
    if (!value.is_object() || !number_member(value, "kind", kind) || !number_member(value, "button", button) ||
        !number_member(value, "state", state) || kind < 0 || kind > 4 || button < 0 || button > 2 || state < 0 ||
        state > 1) {
        return malformed("tray event");
    }
    // A missing rect reads as null, which rect_from accepts as no rectangle. The second test turns
    // that into an error, so every accepted tray event carries a rectangle.
    auto rect = rect_from(value.value("rect", OrderedJson()));
    if (!rect || !*rect) return malformed("tray event");
    handle::TrayIconEvent event;
    event.kind = static_cast<handle::TrayIconEvent::Kind>(static_cast<int>(kind));
    event.button = static_cast<handle::MouseButton>(static_cast<int>(button));
    event.state = static_cast<handle::MouseButtonState>(static_cast<int>(state));
    event.rect = **rect;
    return event;
}

OrderedJson tray_spec_json(const handle::TrayIconSpec& spec) {
    return OrderedJson{{"id", spec.id},
                       {"tooltip", spec.tooltip},
                       {"png", common::encoding::base64_encode(spec.png)},
                       {"template", spec.template_image}};
}

std::expected<handle::TrayIconSpec, std::string> tray_spec_from(const OrderedJson& value) {
    // Only an image that does not decode fails the spec; the other members fall back to empty text
    // or false.
    auto png = common::encoding::base64_decode(text_arg(value, "png"));
    if (!png) return std::unexpected(std::string("the tray icon's image is not Base64"));
    return handle::TrayIconSpec{text_arg(value, "id"), text_arg(value, "tooltip"), std::move(*png),
                        value.is_object() && flag(value, "template", false)};
}

OrderedJson dialog_json(const handle::MessageDialog& dialog) {
    return OrderedJson{{"title", dialog.title},
                       {"message", dialog.message},
                       {"kind", static_cast<int>(dialog.kind)},
                       {"confirm", dialog.confirm_label},
                       {"cancel", dialog.cancel_label}};
}

std::expected<handle::MessageDialog, std::string> dialog_from(const OrderedJson& value) {
    // number_arg gives 0 for a missing or non-numeric kind, so such a dialog takes kind 0. A kind
    // of 1.5 passes the range check and becomes 1.
    const double kind = number_arg(value, "kind");
    if (kind < 0 || kind > 2) return std::unexpected(std::string("unknown dialog kind"));
    return handle::MessageDialog{text_arg(value, "title"), text_arg(value, "message"),
                         static_cast<handle::DialogKind>(static_cast<int>(kind)), text_arg(value, "confirm"),
                         text_arg(value, "cancel")};
}

OrderedJson asset_json(const std::optional<handle::app_config::Asset>& asset) {
    if (!asset) return nullptr;
    // The content type is copied into a std::string for the JSON, and the bytes are
    // Base64-encoded.
    return OrderedJson{{"type", std::string(asset->content_type)},
                       {"bytes", common::encoding::base64_encode(asset->bytes)}};
}

OrderedJson window_config_json(const handle::app_config::AppConfig& config) {
    const handle::app_config::WindowConfig& w = config.window;
    OrderedJson window = {
        {"label", std::string(w.label)},     {"url", std::string(w.url)},
        {"title", std::string(w.title)},     {"width", w.width},
        {"height", w.height},                {"visible", w.visible},
        {"decorations", w.decorations},      {"resizable", w.resizable},
        {"maximizable", w.maximizable},      {"minimizable", w.minimizable},
        {"closable", w.closable},            {"always_on_top", w.always_on_top},
        {"skip_taskbar", w.skip_taskbar},    {"focus", w.focus},
        {"focusable", w.focusable},          {"shadow", w.shadow},
        {"transparent", w.transparent},      {"fullscreen", w.fullscreen},
        {"maximized", w.maximized},          {"center", w.center},
        {"drag_drop", w.drag_drop},          {"zoom_hotkeys", w.zoom_hotkeys},
        {"incognito", w.incognito},          {"javascript", w.javascript},
    };
    // Null when the configuration has no permission set; window_config_from then leaves
    // config.permissions as constructed.
    OrderedJson permissions = nullptr;
    if (config.permissions != nullptr) {
        OrderedJson allowed = OrderedJson::array();
        for (const handle::app_config::Permission& p : config.permissions->allowed) {
            // Each permission is a two-element array [service, operation], the shape the reader
            // insists on.
            allowed.push_back(OrderedJson::array({std::string(p.service), std::string(p.operation)}));
        }
        permissions = {{"name", std::string(config.permissions->name)},
                       {"window", std::string(config.permissions->window)},
                       {"allowed", std::move(allowed)}};
    }
    return OrderedJson{{"identifier", std::string(config.identifier)},
                       {"product_name", std::string(config.product_name)},
                       {"version", std::string(config.version)},
                       {"csp", std::string(config.content_security_policy)},
                       {"window", std::move(window)},
                       {"permissions", std::move(permissions)}};
}

std::expected<std::unique_ptr<ReceivedConfig>, std::string> window_config_from(const OrderedJson& value) {
    // A non-object value counts as having no window member, so find is only called on an object.
    const auto window = value.is_object() ? value.find("window") : value.end();
    if (window == value.end() || !window->is_object()) return std::unexpected(std::string("no window settings"));
    // The record lives on the heap so that config.permissions, which points into the same object,
    // stays valid when the unique_ptr is moved out.
    auto received = std::make_unique<ReceivedConfig>();
    // Stores the text in the deque and returns a view of the stored copy. deque::emplace_back
    // never moves earlier elements, so views taken before stay valid. A missing text becomes an
    // empty view, not an error.
    auto keep = [&](const OrderedJson& from, const char* key) -> std::string_view {
        return received->texts.emplace_back(text_arg(from, key));
    };
    handle::app_config::AppConfig& config = received->config;
    config.identifier = keep(value, "identifier");
    config.product_name = keep(value, "product_name");
    config.version = keep(value, "version");
    config.content_security_policy = keep(value, "csp");
    handle::app_config::WindowConfig& w = config.window;
    w.label = keep(*window, "label");
    w.url = keep(*window, "url");
    w.title = keep(*window, "title");
    // Width and height are the only window members whose absence fails the whole configuration;
    // texts and flags have fallbacks.
    if (!number_member(*window, "width", w.width) || !number_member(*window, "height", w.height)) {
        return std::unexpected(std::string("no window size"));
    }
    const std::pair<const char*, bool*> flags[] = {
        {"visible", &w.visible},         {"decorations", &w.decorations},   {"resizable", &w.resizable},
        {"maximizable", &w.maximizable}, {"minimizable", &w.minimizable},   {"closable", &w.closable},
        {"always_on_top", &w.always_on_top}, {"skip_taskbar", &w.skip_taskbar}, {"focus", &w.focus},
        {"focusable", &w.focusable},     {"shadow", &w.shadow},             {"transparent", &w.transparent},
        {"fullscreen", &w.fullscreen},   {"maximized", &w.maximized},       {"center", &w.center},
        {"drag_drop", &w.drag_drop},     {"zoom_hotkeys", &w.zoom_hotkeys}, {"incognito", &w.incognito},
        {"javascript", &w.javascript},
    };
    // Each flag falls back to the value it already holds, the WindowConfig default, when it is
    // absent or not boolean.
    for (const auto& [key, target] : flags) *target = flag(*window, key, *target);

    // value is known to be an object here, since a window member was found in it.
    const auto permissions = value.find("permissions");
    if (permissions != value.end() && permissions->is_object()) {
        const auto allowed = permissions->find("allowed");
        if (allowed != permissions->end() && allowed->is_array()) {
            for (const OrderedJson& pair : *allowed) {
                // One bad entry fails the whole configuration rather than dropping only that
                // permission.
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
                    return std::unexpected(std::string("a malformed permission"));
                }
                const std::string_view service = received->texts.emplace_back(pair[0].get<std::string>());
                const std::string_view operation = received->texts.emplace_back(pair[1].get<std::string>());
                received->allowed.push_back(handle::app_config::Permission{service, operation});
            }
        }
        received->permissions.name = keep(*permissions, "name");
        received->permissions.window = keep(*permissions, "window");
        // Assigned after the loop, once received->allowed has all its entries and no further
        // push_back can reallocate it.
        received->permissions.allowed = received->allowed;
        // Without a permissions object, config.permissions keeps its constructed value. An object
        // without a usable allowed array gives a permission set with no allowed entries.
        config.permissions = &received->permissions;
    }
    return received;
}

}  // namespace halvix::application::desktop_shell::window_process
