// Refresh of the HTTP sidecar: the real sidecar of the application tree
// takes a projection with 200 tools (10 servers of 20 tools, each with its
// description, input schema and 1536-dimension embedding) and confirms it. The
// baseline is the same round trip with an empty projection, on the same child,
// in the same run. Also timed: a replacement child started with the 200-tool
// projection (spawn, first frame applied, readiness line), which is what a
// refused or unconfirmed update costs.
//
//   halvix_mcp_http_refresh_bench [--refreshes N] [--starts N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "application/desktop_runtime/mcp_http_sidecar.hpp"
#include "common/json.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"

namespace {

namespace fs = std::filesystem;
namespace desktop_runtime = halvix::application::desktop_runtime;
namespace protocol = halvix::infrastructure::sidecar_protocol;
using halvix::common::json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kServers = 10;
constexpr int kToolsPerServer = 20;
constexpr int kDimensions = 1536;

Json empty_projection() {
    return Json{{"configs", Json::array()},
                {"tools", Json::array()},
                {"toolEmbeddings", Json::object()},
                {"dynamicSearch", false},
                {"policies", Json::object()}};
}

Json projection_with_200_tools() {
    Json projection = empty_projection();
    projection["dynamicSearch"] = true;
    unsigned seed = 12345;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) % 20001) / 10000.0 - 1.0;
    };
    for (int s = 0; s < kServers; ++s) {
        const std::string key = "tenant-" + std::to_string(s) + "__server" + std::to_string(s);
        // An upstream that refuses connections: the child keeps it, nothing is served.
        projection["configs"].push_back(Json{{"name", key},
                                             {"transportType", "STREAMABLE_HTTP"},
                                             {"url", "http://127.0.0.1:9/mcp"},
                                             {"authType", "BEARER"},
                                             {"headers", Json{{"Authorization", "Bearer upstream-secret-" + key}}},
                                             {"sensitiveValues", Json::array({"upstream-secret-" + key})}});
        projection["policies"][key] = Json{{"request", "mask"}, {"response", "mask"}, {"toon", false}};
        for (int t = 0; t < kToolsPerServer; ++t) {
            const std::string name = key + "__tool_" + std::to_string(t);
            Json schema = {{"type", "object"},
                           {"properties",
                            {{"query", {{"type", "string"}, {"description", "What to look for"}}},
                             {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
                             {"cursor", {{"type", "string"}}}}},
                           {"required", Json::array({"query"})}};
            projection["tools"].push_back(
                Json{{"toolName", name},
                     {"description", "Searches the records of server " + std::to_string(s) +
                                         " and returns the matching rows with their identifiers, owners and "
                                         "the time of their last change; tool number " + std::to_string(t) + "."},
                     {"inputSchema", std::move(schema)},
                     {"found", true}});
            Json vector = Json::array();
            for (int d = 0; d < kDimensions; ++d) vector.push_back(next());
            projection["toolEmbeddings"][name] = std::move(vector);
        }
    }
    return projection;
}

struct Stats {
    double median_ms;
    double p90_ms;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

double time_ms(const std::function<void()>& work) {
    const auto began = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    int refreshes = 40;
    int starts = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--refreshes") refreshes = std::max(1, std::atoi(argv[i + 1]));
        if (std::string_view(argv[i]) == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path scratch = fs::temp_directory_path() / ("halvix-refresh-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    ::setenv("XDG_STATE_HOME", scratch.c_str(), 1);

    desktop_runtime::SidecarSettings settings;
    settings.executable = fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix";
    settings.port = 0;
    settings.apply_timeout = std::chrono::seconds(30);
    settings.ready_timeout = std::chrono::seconds(30);
    settings.database_file = scratch / "desktop.sqlite3";

    const Json big = projection_with_200_tools();
    const Json small = empty_projection();
    const std::size_t frame_bytes = protocol::encode_runtime_control_frame(big, 1).value().size();

    auto started = desktop_runtime::start_mcp_http_sidecar_with_projection(small, settings);
    if (!started) fail("start: " + started.error());
    desktop_runtime::McpHttpSidecar sidecar = std::move(*started);
    // Warm-up: the first projections load the child's code paths.
    for (int i = 0; i < 3; ++i) {
        if (auto r = sidecar.apply_runtime(big); !r) fail("apply: " + r.error());
        if (auto r = sidecar.apply_runtime(small); !r) fail("apply: " + r.error());
    }
    std::vector<double> big_ms, small_ms;
    for (int i = 0; i < refreshes; ++i) {
        // Alternating, so both see the same machine load.
        big_ms.push_back(time_ms([&] {
            if (auto r = sidecar.apply_runtime(big); !r) fail("apply: " + r.error());
        }));
        small_ms.push_back(time_ms([&] {
            if (auto r = sidecar.apply_runtime(small); !r) fail("apply: " + r.error());
        }));
    }
    sidecar.kill_and_reap();

    std::vector<double> start_ms;
    for (int i = 0; i < starts; ++i) {
        start_ms.push_back(time_ms([&] {
            auto child = desktop_runtime::start_mcp_http_sidecar_with_projection(big, settings);
            if (!child) fail("start: " + child.error());
            child->kill_and_reap();
        }));
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);

    const Stats b = stats(big_ms), s = stats(small_ms), st = stats(start_ms);
    std::printf("refresh of the HTTP sidecar (frame written, projection in force, answer read), %d each\n",
                refreshes);
    std::printf("%-44s median %8.2f ms  p90 %8.2f ms\n", "empty projection (baseline)", s.median_ms, s.p90_ms);
    std::printf("%-44s median %8.2f ms  p90 %8.2f ms  (frame %.1f MiB)\n", "200 tools with embeddings", b.median_ms,
                b.p90_ms, static_cast<double>(frame_bytes) / (1 << 20));
    std::printf("%-44s %8.2f ms\n", "added by the 200 tools (median)", b.median_ms - s.median_ms);
    std::printf("%-44s median %8.2f ms  p90 %8.2f ms  (%d starts)\n", "replacement child with 200 tools",
                st.median_ms, st.p90_ms, starts);
    std::printf("the answer is awaited for at most 5000 ms: the 200-tool refresh uses %.1f%% of it\n",
                100.0 * b.p90_ms / 5000.0);
    return 0;
}
