#include "shell/bridge.hpp"

#include <fmt/core.h>

namespace halvix::shell::bridge {

namespace json = common::json;

std::string page_url(std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}/{}", kOrigin, path);
}

std::optional<std::string> own_path(std::string_view url) {
    if (!url.starts_with(kOrigin)) return std::nullopt;
    std::string_view rest = url.substr(kOrigin.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
    const std::size_t end = rest.find_first_of("?#");
    std::string_view path = rest.substr(0, end);
    if (path.empty()) return std::string("/");
    return std::string(path);
}

std::expected<Message, std::string> parse_message(std::string_view json_text) {
    auto parsed = json::parse(json_text);
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string("the message is not an object"));
    const json::Json& object = *parsed;
    Message message;
    // The kind and the name read as texts (an absent or other value is an empty text).
    const auto text_of = [&object](const char* key) -> std::string_view {
        const auto found = object.find(key);
        if (found == object.end()) return {};
        const std::string* text = found->get_ptr<const std::string*>();
        return text != nullptr ? std::string_view(*text) : std::string_view();
    };
    const std::string_view kind = text_of("kind");
    const char* name_key = nullptr;
    if (kind == "invoke") {
        message.kind = Message::Kind::Invoke;
        name_key = "command";
    } else if (kind == "service") {
        message.kind = Message::Kind::Service;
        name_key = "service";
    } else if (kind == "firstScreen") {
        message.kind = Message::Kind::FirstScreen;
        message.args = json::Json::object();
        return message;
    } else {
        return std::unexpected(std::string("the message has no known kind"));
    }
    const std::string_view name = text_of(name_key);
    if (name.empty()) return std::unexpected(fmt::format("the message has no {}", name_key));
    message.name = std::string(name);
    const auto args = object.find("args");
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
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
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

std::string event_script(std::string_view name, const json::Json& payload) {
    // JSON text is a JavaScript expression (U+2028 and U+2029 included).
    return fmt::format("window.dispatchEvent(new CustomEvent({}, {{detail: {{event: {}, payload: {}}}}}));",
                       json::dump_compact(json::Json(std::string(kEventName))),
                       json::dump_compact(json::Json(std::string(name))), json::dump_compact(payload));
}

}  // namespace halvix::shell::bridge
