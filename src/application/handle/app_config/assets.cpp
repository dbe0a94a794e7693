/*
 * Serves the page's files from a table compiled into the executable. The table is built once, on
 * first use, pairing each embedded file with the content type given by its extension, and it keeps
 * the build's sort by path. find_asset strips any query or fragment, maps the root to the index
 * page, finds the path by binary search and decompresses the file on every call. The result is a
 * view kept alive by a shared string.
 */
#include "application/handle/app_config/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/brotli.hpp"

namespace halvix::application::handle::app_config {

// The table that tools/embed_ui.cpp writes into the build tree, sorted by path.
namespace embedded {
struct File {
    std::string_view path;
    std::string_view brotli;
    std::size_t size;
};
std::span<const File> files();
}  // namespace embedded

namespace {

// Searched linearly by content_type_for, which lower-cases the file's extension first, so every
// entry here is written in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"icns", "image/icns"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
}};

std::vector<EmbeddedAsset> build_table() {
    std::vector<EmbeddedAsset> table;
    for (const embedded::File& file : embedded::files()) {
        table.push_back(EmbeddedAsset{file.path, content_type_for(file.path), file.brotli, file.size});
    }
    return table;  // sorted by path, as the build wrote it
}

const std::vector<EmbeddedAsset>& table() {
    // A function-local static is initialised once, safely across threads, on the first call and
    // never rebuilt.
    static const std::vector<EmbeddedAsset> assets = build_table();
    return assets;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Only the last dot of the final segment counts. For example, "/a.b/c" has no extension, and
    // "/x.tar.gz" gives "gz", which is not in the table and so yields application/octet-stream.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kContentTypes) {
        if (known == extension) return type;
    }
    return "application/octet-stream";
}

std::span<const EmbeddedAsset> embedded_assets() { return table(); }

std::expected<std::string, std::string> decode(const EmbeddedAsset& asset) {
    auto content = platform::brotli::decode(asset.brotli, asset.size);
    if (!content) {
        return std::unexpected("the embedded file " + std::string(asset.path) + " cannot be read: " + content.error());
    }
    return content;
}

std::optional<Asset> find_asset(std::string_view path) {
    // find returns npos when a character is absent, so min picks whichever of ? and # comes first,
    // or keeps the whole path. For example, "/app.js?v=2#x" becomes "/app.js".
    path = path.substr(0, std::min(path.find('?'), path.find('#')));
    if (path.empty() || path == "/") path = "/index.html";
    const std::vector<EmbeddedAsset>& assets = table();
    // The binary search relies on the table's order by path; the projection compares each entry's
    // path directly with the looked-up view.
    const auto it = std::ranges::lower_bound(assets, path, {}, &EmbeddedAsset::path);
    if (it == assets.end() || it->path != path) return std::nullopt;
    auto content = decode(*it);
    // A file whose content fails to decode is reported as absent, and the error is dropped.
    if (!content) return std::nullopt;
    auto decoded = std::make_shared<const std::string>(std::move(*content));
    // bytes is taken from the string before the pointer is moved in; the move does not move the
    // string, so bytes stays valid while any copy of the Asset holds decoded.
    return Asset{it->path, it->content_type, *decoded, std::move(decoded)};
}

}  // namespace halvix::application::handle::app_config
