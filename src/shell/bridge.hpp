#pragma once
// The page's side of the shell, without GTK: the application's own origin,
// the messages the page posts (ui/assets/bridge.js), the replies it reads and
// the script that dispatches an event into it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace halvix::shell::bridge {

// The page is served under this scheme and host only.
inline constexpr std::string_view kScheme = "halvix";
inline constexpr std::string_view kOrigin = "halvix://localhost";
// The script message handler's name (window.webkit.messageHandlers.halvix).
inline constexpr std::string_view kHandlerName = "halvix";
// The DOM event the page listens to.
inline constexpr std::string_view kEventName = "halvix-event";

// The page's URL for an asset path ("index.html" or "/index.html").
std::string page_url(std::string_view path);

// The asset path ("/index.html") of a URL of the application's own origin;
// none for every other URL (another scheme, host, port, user information).
// A query or fragment is dropped.
std::optional<std::string> own_path(std::string_view url);
inline bool is_own_origin(std::string_view url) { return own_path(url).has_value(); }

struct Message {
    // FirstScreen: the page has painted its first screen that is not a waiting
    // one (no name, no args).
    enum class Kind { Invoke, Service, FirstScreen };
    Kind kind = Kind::Invoke;
    std::string name;        // the command, or the service ("app.version")
    common::json::Json args;  // an object ({} when the page sent none)
};

// The environment variable that has the window shell write a line to standard
// error when the page reports its first screen ("first screen painted at <ms>",
// the wall clock in milliseconds since the epoch); scripts/measure-memory.sh
// sets it to time a start up to the painted page.
inline constexpr std::string_view kReportFirstScreenVariable = "HALVIX_REPORT_FIRST_SCREEN";
inline constexpr std::string_view kFirstScreenLine = "first screen painted at ";

// Reads a message of the page (its JSON text); the error is the reply's text.
std::expected<Message, std::string> parse_message(std::string_view json_text);

// A service name split into the permission's service and operation
// ("updater.check" -> "updater", "check"); none without exactly one dot.
std::optional<std::pair<std::string_view, std::string_view>> split_service(std::string_view name);

// The reply texts the page reads: {"ok":true,"value":...} and {"ok":false,"error":"..."}.
std::string ok_reply(const common::json::OrderedJson& value);
std::string error_reply(std::string_view text);

// The script that dispatches the named event with its payload on the page's window.
std::string event_script(std::string_view name, const common::json::Json& payload);

}  // namespace halvix::shell::bridge
