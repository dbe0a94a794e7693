// The page's side of the shell without a window: which URLs are the
// application's own, the messages the page posts, the replies it reads and
// the event script.
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvix::shell::bridge {
namespace {

using common::json::Json;
using common::json::OrderedJson;

// own_path accepts only the lowercase scheme halvix with the host exactly localhost, with no port,
// user part or longer host name. It returns the path without query or fragment, and an empty path
// reads as "/".
TEST(ShellBridge, OwnOriginOnly) {
    struct Case {
        const char* url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"halvix://localhost/index.html", "/index.html"},
        {"halvix://localhost/", "/"},
        {"halvix://localhost", "/"},
        {"halvix://localhost/assets/main.js?v=1#top", "/assets/main.js"},
        {"halvix://localhost?x", "/"},
        {"halvix://localhost.evil/index.html", std::nullopt},
        {"halvix://localhost:8080/index.html", std::nullopt},
        {"halvix://localhost@evil/index.html", std::nullopt},
        {"halvix://other/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
        {"HALVIX://localhost/index.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(own_path(c.url), c.path) << c.url;
    // page_url puts exactly one slash after the host, whether or not the path already starts with
    // one.
    EXPECT_EQ(page_url("index.html"), "halvix://localhost/index.html");
    EXPECT_EQ(page_url("/index.html"), "halvix://localhost/index.html");
}

// The name comes from "command" for invoke messages and from "service" for service messages.
TEST(ShellBridge, Messages) {
    auto invoke = parse_message(R"({"kind":"invoke","command":"tray_set_panel_height","args":{"height":234}})");
    ASSERT_TRUE(invoke.has_value());
    EXPECT_EQ(invoke->kind, Message::Kind::Invoke);
    EXPECT_EQ(invoke->name, "tray_set_panel_height");
    EXPECT_EQ(invoke->args, (Json{{"height", 234}}));

    auto service = parse_message(R"({"kind":"service","service":"app.version"})");
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->kind, Message::Kind::Service);
    // Missing args and null args both become an empty object.
    EXPECT_EQ(service->args, Json::object()) << "no args: an empty object";
    EXPECT_EQ(parse_message(R"({"kind":"invoke","command":"x","args":null})")->args, Json::object());

    struct Refused {
        const char* text;
        const char* error;
    };
    // The refusals show the order of checks: not an object, which includes text that is not JSON,
    // then kind, then the name field that kind needs, then args. A service message that names
    // "command" instead of "service" is refused.
    const Refused refused[] = {
        {"[]", "the message is not an object"},
        {"not json", "the message is not an object"},
        {R"({"command":"x"})", "the message has no known kind"},
        {R"({"kind":"eval","command":"x"})", "the message has no known kind"},
        {R"({"kind":"invoke"})", "the message has no command"},
        {R"({"kind":"invoke","command":""})", "the message has no command"},
        {R"({"kind":"invoke","command":5})", "the message has no command"},
        {R"({"kind":"service","command":"app.version"})", "the message has no service"},
        {R"({"kind":"invoke","command":"x","args":[1]})", "the message's args are not an object"},
        {R"({"kind":"invoke","command":"x","args":"a"})", "the message's args are not an object"},
    };
    for (const Refused& r : refused) {
        auto parsed = parse_message(r.text);
        // ASSERT stops the loop before error() could be called on a parsed message.
        ASSERT_FALSE(parsed.has_value()) << r.text;
        EXPECT_EQ(parsed.error(), r.error) << r.text;
    }
}

TEST(ShellBridge, ServiceNames) {
    EXPECT_EQ(split_service("updater.check"), (std::pair<std::string_view, std::string_view>{"updater", "check"}));
    EXPECT_EQ(split_service("app.version"), (std::pair<std::string_view, std::string_view>{"app", "version"}));
    // Only one dot with text on both sides is accepted.
    for (const char* name : {"updater", ".check", "updater.", "a.b.c", ""}) EXPECT_FALSE(split_service(name)) << name;
}

TEST(ShellBridge, RepliesAndEvents) {
    // OrderedJson keeps insertion order, so "z" is written before "a". Non-ASCII text comes out
    // unescaped.
    OrderedJson value = OrderedJson::object();
    value["z"] = 1;
    value["a"] = "「終了」";
    EXPECT_EQ(ok_reply(value), R"({"ok":true,"value":{"z":1,"a":"「終了」"}})");
    // A null value still produces a "value" member.
    EXPECT_EQ(ok_reply(OrderedJson(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(error_reply("command x not found"), R"({"ok":false,"error":"command x not found"})");
    // The event and its payload travel as the detail of a "halvix-event" CustomEvent dispatched on
    // window.
    EXPECT_EQ(event_script("tray-state-changed", nullptr),
              R"(window.dispatchEvent(new CustomEvent("halvix-event", {detail: {event: "tray-state-changed", payload: null}}));)");
    // Quotes and line breaks in a payload stay inside its string.
    EXPECT_EQ(event_script("e\"", Json("a\"\n")),
              R"(window.dispatchEvent(new CustomEvent("halvix-event", {detail: {event: "e\"", payload: "a\"\n"}}));)");
}

}  // namespace
}  // namespace halvix::shell::bridge
