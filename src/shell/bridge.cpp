#include "shell/bridge.hpp"

#include <fmt/core.h>

namespace halvix::shell::bridge {

namespace json = common::json;

std::string page_url(std::string_view path) {
    // The leading slash is dropped so that "/index.html" and "index.html" both give exactly one
    // slash after the origin.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}/{}", kOrigin, path);
}

std::optional<std::string> own_path(std::string_view url) {
    if (!url.starts_with(kOrigin)) return std::nullopt;
    std::string_view rest = url.substr(kOrigin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    const std::size_t end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, end);
    // The bare origin, or the origin followed only by a query or a fragment, maps to the root path
    // "/".
    if (path.empty()) return std::string("/");
    return std::string(path);
}

std::expected<Message, std::string> parse_message(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the message is not an object"));
    const json::Json& object = *parsed;
    Message message;
    const auto kind = object.find("kind");
    // If the kind is missing, or get_ptr gives no string for it, kind_text stays null and the
    // message falls to the unknown-kind error.
    const std::string* kind_text = kind == object.end() ? nullptr : kind->get_ptr<const std::string*>();
    const char* name_key = nullptr;
    // Only "invoke" and "service" are read here, so this parser never produces FirstScreen.
    if (kind_text != nullptr && *kind_text == "invoke") {
        message.kind = Message::Kind::Invoke;
        name_key = "command";
    } else if (kind_text != nullptr && *kind_text == "service") {
        message.kind = Message::Kind::Service;
        name_key = "service";
    } else {
        return std::unexpected(std::string("the message has no known kind"));
    }
    const auto name = object.find(name_key);
    const std::string* name_text = name == object.end() ? nullptr : name->get_ptr<const std::string*>();
    // An empty name is refused like a missing one: {"kind":"invoke","command":""} gives "the
    // message has no command".
    if (name_text == nullptr || name_text->empty()) {
        return std::unexpected(fmt::format("the message has no {}", name_key));
    }
    message.name = *name_text;
    const auto args = object.find("args");
    // Missing or null args become an empty object, so later code can always treat args as an
    // object. Arrays, strings and numbers are refused.
    if (args == object.end() || args->is_null()) {
        message.args = json::Json::object();
    } else if (args->is_object()) {
        message.args = *args;
    } else {
        return std::unexpected(std::string("the message's args are not an object"));
    }
    return message;
}

std::optional<std::pair<std::string_view, std::string_view>> split_service(std::string_view name) {
    const std::size_t dot = name.find('.');
    // There must be text on both sides of the dot. "updater.check" splits at index 7 into
    // "updater" and "check", while ".check", "updater." and "updater" give none.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    // A second dot, as in "a.b.c", is refused, so the operation never contains a dot. The returned
    // views point into `name`, which must outlive them.
    if (name.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

std::string ok_reply(const json::OrderedJson& value) {
    json::OrderedJson reply = json::OrderedJson::object();
    reply["ok"] = true;
    reply["value"] = value;
    return json::dump_compact(reply);
}

std::string error_reply(std::string_view text) {
    json::OrderedJson reply = json::OrderedJson::object();
    reply["ok"] = false;
    reply["error"] = std::string(text);
    return json::dump_compact(reply);
}

// Both names go through the JSON dumper instead of being pasted in, so quotes or backslashes in
// them stay inside string literals. The doubled braces are fmt's escape for the literal braces of
// the detail object.
std::string event_script(std::string_view name, const json::Json& payload) {
    // JSON text is a JavaScript expression (U+2028 and U+2029 included).
    return fmt::format("window.dispatchEvent(new CustomEvent({}, {{detail: {{event: {}, payload: {}}}}}));",
                       json::dump_compact(json::Json(std::string(kEventName))),
                       json::dump_compact(json::Json(std::string(name))), json::dump_compact(payload));
}

}  // namespace halvix::shell::bridge
