// Serving the panel's first page: every file the window asks for when the
// panel first shows (the page, its stylesheet, its modules and the tool
// icons: all the embedded files), answered as the application answers the
// window process's "asset" call: the file found, its content decoded from the
// embedded brotli stream, the answer line written for the socket. The
// baseline answers the same calls from the files' raw bytes held in memory
// (how the table held them before it was compressed), with the same answer
// lines. Both run alternately in one run; the ratio is the medians' quotient.
//
//   halvix_ui_assets_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/handle/app_config/assets.hpp"
#include "application/desktop_shell/window_process/protocol.hpp"
#include "common/json.hpp"
#include "bench_stats.hpp"

namespace {

namespace app_config = halvix::application::handle::app_config;
using halvix::application::desktop_shell::window_process::asset_json;

[[noreturn]] void fail(std::string_view what) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
}

struct RawFile {
    std::string path;
    std::string content_type;
    std::string bytes;
};

// One page's answers; the bytes written, so nothing is optimised away.
std::size_t serve_compressed(const std::vector<std::string>& paths) {
    std::size_t written = 0;
    for (const std::string& path : paths) {
        const auto asset = app_config::find_asset(path);
        if (!asset) fail("an embedded file is missing or does not decode");
        written += halvix::common::json::dump_compact(asset_json(asset)).size() + 1;
    }
    return written;
}

std::size_t serve_raw(const std::vector<RawFile>& files) {
    std::size_t written = 0;
    for (const RawFile& file : files) {
        const std::optional<app_config::Asset> asset = app_config::Asset{file.path, file.content_type, file.bytes};
        written += halvix::common::json::dump_compact(asset_json(asset)).size() + 1;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 500;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }

    std::vector<std::string> paths;
    std::vector<RawFile> raw;
    std::size_t raw_size = 0;
    std::size_t compressed_size = 0;
    for (const app_config::EmbeddedAsset& asset : app_config::embedded_assets()) {
        auto bytes = app_config::decode(asset);
        if (!bytes) fail(bytes.error());
        paths.emplace_back(asset.path);
        raw.push_back(RawFile{std::string(asset.path), std::string(asset.content_type), std::move(*bytes)});
        raw_size += asset.size;
        compressed_size += asset.brotli.size();
    }
    if (serve_compressed(paths) != serve_raw(raw)) fail("the two ways serve different answers");

    std::vector<double> compressed_ms;
    std::vector<double> raw_ms;
    std::size_t sink = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        sink += serve_compressed(paths);
        compressed_ms.push_back(halvix::bench::millis_since(start));
        start = std::chrono::steady_clock::now();
        sink += serve_raw(raw);
        raw_ms.push_back(halvix::bench::millis_since(start));
    }

    const double subject = halvix::bench::median(compressed_ms);
    const double baseline = halvix::bench::median(raw_ms);
    std::printf("the panel's first page: %zu files, %zu bytes; embedded as brotli streams: %zu bytes (%.1f%%)\n",
                paths.size(), raw_size, compressed_size, 100.0 * static_cast<double>(compressed_size) / static_cast<double>(raw_size));
    std::printf("serving it (median of %d runs, %zu bytes answered)\n", runs, sink / static_cast<std::size_t>(2 * runs));
    std::printf("  baseline, raw bytes in memory:        %8.3f ms\n", baseline);
    std::printf("  decoded from the brotli embedding:    %8.3f ms\n", subject);
    std::printf("  ratio (embedding / raw):              %8.2f\n", baseline > 0 ? subject / baseline : 0.0);
    return 0;
}
