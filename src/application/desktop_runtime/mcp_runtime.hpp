#pragma once
// Where the MCP gateway child lives in the application tree, and the runtime
// projection that the application hands it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace halvix::application::desktop_runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kRuntimeMissing = "MCPランタイムが見つかりません: {}";
inline constexpr std::string_view kExecutableFolderMissing = "アプリの実行ディレクトリを取得できません";

struct RuntimePaths {
    fs::path executable;  // <executable folder>/halvix-node
    fs::path script;      // <executable folder>/../Resources/sidecar/index.mjs (not normalised)
};

// The runtime beside the running executable; the error is the system's text or
// kExecutableFolderMissing.
std::expected<RuntimePaths, std::string> proxy_runtime_paths();

// proxy_runtime_paths() with the executable and then the script checked to be
// regular files (links followed); else kRuntimeMissing with the missing path.
std::expected<RuntimePaths, std::string> checked_runtime_paths();

// The runtime projection of the usual database on a connection of its own: every
// distributable connection, or only those of the server `server_slug`.
std::expected<common::json::Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug);

}  // namespace halvix::application::desktop_runtime
