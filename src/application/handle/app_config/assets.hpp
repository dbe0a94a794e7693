#pragma once
// The page's files, embedded into the executable when it is built (every file
// of ui/ except its tests, packages and tooling; see cmake/ui_assets.cmake),
// each compressed as one brotli stream. The window loads them through the
// application's own URL scheme; nothing is read from disk at run time.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvix::application::handle::app_config {

// A file as the executable holds it.
struct EmbeddedAsset {
    std::string_view path;          // absolute: "/index.html", "/assets/app.js"
    std::string_view content_type;  // "text/html; charset=utf-8", "image/svg+xml", ...
    std::string_view brotli;        // the content as one brotli stream
    std::size_t size = 0;           // the content's size
};

// A file as it is served: its content, byte for byte.
struct Asset {
    std::string_view path;
    std::string_view content_type;
    std::string_view bytes;
    // What `bytes` points into when the content was decoded for this answer:
    // it lives as long as the answer (and its copies) do. Empty when the bytes
    // outlive the answer.
    std::shared_ptr<const std::string> decoded{};
};

// Every embedded file, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The content of an embedded file, decoded.
std::expected<std::string, std::string> decode(const EmbeddedAsset& asset);

// The file at `path` ("/index.html"), decoded for this answer and freed with
// it; "" and "/" name "/index.html". A query or fragment is ignored; none when
// no file has that path (or, in a broken build, its content does not decode).
std::optional<Asset> find_asset(std::string_view path);

// The content type of a file by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

}  // namespace halvix::application::handle::app_config
