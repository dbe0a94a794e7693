#pragma once
// Where the sidecar lives in the application tree, and the runtime
// projection that the application hands it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/time.hpp"

namespace halvix::application::sign_in::auth {
class AuthState;
}

namespace halvix::application::desktop_runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kRuntimeMissing = "MCPランタイムが見つかりません: {}";
inline constexpr std::string_view kExecutableFolderMissing = "アプリの実行ディレクトリを取得できません";

struct RuntimePaths {
    fs::path executable;  // <executable folder>/halvix-node
    fs::path script;      // <executable folder>/../Resources/sidecar/index.mjs (not normalised)
};

inline constexpr std::string_view kToolSearchEmbeddingsPath = "/v1/tool-search/embeddings";
inline constexpr std::string_view kToolSearchModel = "text-embedding-3-small";

// The runtime beside the running executable; the error is the system's text or
// kExecutableFolderMissing.
std::expected<RuntimePaths, std::string> proxy_runtime_paths();
// The runtime beside `executable` (the path of a main executable).
std::expected<RuntimePaths, std::string> proxy_runtime_paths(const fs::path& executable);

// proxy_runtime_paths() with the executable and then the script checked to be
// regular files (links followed); else kRuntimeMissing with the missing path.
std::expected<RuntimePaths, std::string> checked_runtime_paths();
// The same beside `executable`; none: the running executable.
std::expected<RuntimePaths, std::string> checked_runtime_paths(const std::optional<fs::path>& executable);

// The runtime projection of the usual database on a connection of its own: every
// distributable connection, or only those of the server `server_slug`.
std::expected<common::json::Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug);

// The same, completed for the HTTP sidecar: while `auth` holds an access token that
// stays valid for more than 30 s (judged on `clock`; nothing is refreshed), the
// member "toolSearch" = {"bearerToken": the token, "endpoint": the public API
// base `public_api_base` + kToolSearchEmbeddingsPath, "model": kToolSearchModel},
// replacing one of that name. An error reading the token fails the call.
std::expected<common::json::Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug,
                                                                      sign_in::auth::AuthState& auth,
                                                                      const common::time::Clock& clock,
                                                                      std::string_view public_api_base);

}  // namespace halvix::application::desktop_runtime
