#pragma once
// The stdio launcher: an AI client starts the executable with --mcp-proxy as a
// stdio MCP server. The launcher starts the sidecar in stdio mode, hands
// it one runtime control frame with the projection, relays the client's bytes to
// the child and the child's output back, stores the audit events the child
// reports, echoes and logs its other diagnostics, and ends with its exit code.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::application::desktop_runtime {

inline constexpr std::string_view kProxySpawnFailed = "同梱Nodeプロキシを起動できませんでした: {}";
inline constexpr std::string_view kProxyNoControlChannel = "同梱Nodeプロキシのcontrol channelを取得できませんでした";
inline constexpr std::string_view kProxyNoStdout = "同梱Nodeプロキシのstdoutを取得できませんでした";
inline constexpr std::string_view kProxyNoStderr = "同梱Nodeプロキシのstderrを取得できませんでした";
inline constexpr std::string_view kProxyWaitFailed = "同梱Nodeプロキシの終了を待機できませんでした: {}";
inline constexpr std::string_view kProxyThreadFailed = "同梱Nodeプロキシの中継スレッドを開始できませんでした: {}";

// Runs the launcher on the process's own standard input, output and error until
// the child ends. Returns the child's exit code (1 when a signal ended it) or the
// error text; a child started before an error is killed and reaped first.
std::expected<std::int32_t, std::string> run_mcp_proxy_mode(std::optional<std::string_view> server_slug);

}  // namespace halvix::application::desktop_runtime
