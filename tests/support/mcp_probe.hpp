#pragma once
// Whether an MCP server answers over HTTP, asked as a client would first ask it.
#include <cstdint>

namespace halvix::test_support {

// Sends an MCP initialize request to http://127.0.0.1:<port>/mcp (bounded by a
// 10 s time-out). True when it was answered as one: status 200, a session id
// and the server's protocol version.
bool answers_mcp_initialize(std::uint16_t port);

}  // namespace halvix::test_support
