#include "application/desktop_runtime/mcp_runtime.hpp"

#include <system_error>

#include <fmt/core.h>

#include "infrastructure/sqlite/database.hpp"
#include "platform/paths.hpp"

namespace halvix::application::desktop_runtime {

std::expected<RuntimePaths, std::string> proxy_runtime_paths() {
    auto executable = platform::paths::executable_path();
    if (!executable) return std::unexpected(executable.error());
    const fs::path folder = executable->parent_path();
    if (folder.empty()) return std::unexpected(std::string(kExecutableFolderMissing));
    return RuntimePaths{folder / "halvix-node", folder / ".." / "Resources" / "sidecar" / "index.mjs"};
}

std::expected<RuntimePaths, std::string> checked_runtime_paths() {
    auto paths = proxy_runtime_paths();
    if (!paths) return paths;
    for (const fs::path* path : {&paths->executable, &paths->script}) {
        std::error_code ec;
        if (!fs::is_regular_file(*path, ec)) return std::unexpected(fmt::format(fmt::runtime(kRuntimeMissing), path->string()));
    }
    return paths;
}

std::expected<common::json::Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug) {
    auto path = infrastructure::sqlite::database_path();
    if (!path) return std::unexpected(path.error());
    auto database = infrastructure::sqlite::DesktopDatabase::open_path(*path);
    if (!database) return std::unexpected(database.error());
    return database->mcp_runtime_projection(server_slug);
}

}  // namespace halvix::application::desktop_runtime
