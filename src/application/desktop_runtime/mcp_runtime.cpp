/*
 * Locates the bundled Node executable and sidecar script beside the running executable, and builds
 * the runtime projection from the desktop database. Each projection call opens its own database
 * handle and reads on one connection. The HTTP-sidecar form then adds a tool-search member to that
 * same result when a cached bearer token is available.
 */
#include "application/desktop_runtime/mcp_runtime.hpp"

#include <system_error>

#include <fmt/core.h>

#include "application/sign_in/auth/refresh.hpp"
#include "common/try.hpp"
#include "infrastructure/sqlite/database.hpp"
#include "infrastructure/sqlite/runtime_projection.hpp"
#include "platform/paths.hpp"

namespace halvix::application::desktop_runtime {

namespace {

using common::json::Json;

// The open database at the usual path.
std::expected<infrastructure::sqlite::DesktopDatabase, std::string> open_database() {
    auto path = infrastructure::sqlite::database_path();
    HALVIX_TRY(path);
    return infrastructure::sqlite::DesktopDatabase::open_path(*path);
}

}  // namespace

std::expected<RuntimePaths, std::string> proxy_runtime_paths() {
    auto executable = platform::paths::executable_path();
    HALVIX_TRY(executable);
    return proxy_runtime_paths(*executable);
}

std::expected<RuntimePaths, std::string> proxy_runtime_paths(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    // A bare file name such as "halvix" has an empty parent path, so there is no folder to resolve
    // against. This is reported instead of yielding paths relative to the working directory.
    if (folder.empty()) return std::unexpected(std::string(kExecutableFolderMissing));
    // For an executable at /opt/app/bin/halvix, this gives /opt/app/bin/halvix-node and
    // /opt/app/bin/../Resources/sidecar/index.mjs. The ".." is kept as written.
    return RuntimePaths{folder / "halvix-node", folder / ".." / "Resources" / "sidecar" / "index.mjs"};
}

std::expected<RuntimePaths, std::string> checked_runtime_paths() { return checked_runtime_paths(std::nullopt); }

std::expected<RuntimePaths, std::string> checked_runtime_paths(const std::optional<fs::path>& executable) {
    auto paths = executable ? proxy_runtime_paths(*executable) : proxy_runtime_paths();
    if (!paths) return paths;
    for (const fs::path* path : {&paths->executable, &paths->script}) {
        std::error_code ec;
        // The error_code overload does not throw, so a filesystem error counts as a missing file.
        // The executable is checked before the script, so when both are absent only the
        // executable's path is reported.
        if (!fs::is_regular_file(*path, ec)) return std::unexpected(fmt::format(fmt::runtime(kRuntimeMissing), path->string()));
    }
    return paths;
}

std::expected<Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug) {
    auto database = open_database();
    HALVIX_TRY(database);
    return database->with_connection([&](infrastructure::sqlite::Connection& c) {
        return infrastructure::sqlite::build_mcp_runtime_projection(c, server_slug);
    });
}

std::expected<Json, std::string> mcp_runtime_projection(std::optional<std::string_view> server_slug,
                                                        sign_in::auth::AuthState& auth, const common::time::Clock& clock,
                                                        std::string_view public_api_base) {
    auto database = open_database();
    HALVIX_TRY(database);
    auto projection = database->with_connection([&](infrastructure::sqlite::Connection& c) {
        return infrastructure::sqlite::build_mcp_runtime_projection(c, server_slug);
    });
    // The projection is built before the token is read. A failure here means the token is never
    // looked at.
    if (!projection) return projection;
    auto token = sign_in::auth::cached_bearer_token(*database, auth, clock);
    HALVIX_TRY(token);
    // With no cached token, or a projection that is not a JSON object, the projection is returned
    // unchanged.
    if (*token && projection->is_object()) {
        std::string endpoint(public_api_base);
        while (endpoint.ends_with('/')) endpoint.pop_back();
        endpoint += kToolSearchEmbeddingsPath;
        (*projection)["toolSearch"] = Json{{"bearerToken", std::move(**token)},
                                           {"endpoint", std::move(endpoint)},
                                           {"model", std::string(kToolSearchModel)}};
    }
    return projection;
}

}  // namespace halvix::application::desktop_runtime
