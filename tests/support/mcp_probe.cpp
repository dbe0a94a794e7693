/*
 * Sends one JSON-RPC initialize request over HTTP to a local port and judges from the reply
 * whether an MCP server answered it as one.
 */
#include "support/mcp_probe.hpp"

#include <chrono>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/http/client.hpp"

namespace halvix::test_support {

bool answers_mcp_initialize(std::uint16_t port) {
    platform::http::Request request;
    request.method = platform::http::Method::Post;
    request.url = fmt::format("http://127.0.0.1:{}/mcp", port);
    // Both JSON and an event stream are accepted as the reply's form.
    request.header("Accept", "application/json, text/event-stream");
    request.json(nlohmann::json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "initialize"},
                                {"params",
                                 {{"protocolVersion", "2025-03-26"},
                                  {"capabilities", nlohmann::json::object()},
                                  {"clientInfo", {{"name", "halvix-test-probe"}, {"version", "1"}}}}}});
    request.timeout = std::chrono::seconds(10);
    auto reply = platform::http::send(request);
    // The body is searched for the quoted key rather than parsed, so it is found in a plain JSON
    // body or inside an event stream alike; a failed send gives false.
    return reply && reply->status == 200 && reply->header("mcp-session-id").has_value() &&
           reply->body.find("\"protocolVersion\"") != std::string::npos;
}

}  // namespace halvix::test_support
