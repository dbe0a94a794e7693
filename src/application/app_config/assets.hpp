#pragma once
// The page's files, embedded into the executable when it is built (every file
// of ui/ except its tests, packages and tooling; see cmake/embed_ui.cmake).
// The window loads them through the application's own URL scheme; nothing is
// read from disk at run time.
#include <optional>
#include <span>
#include <string_view>

namespace halvix::application::app_config {

struct Asset {
    std::string_view path;          // absolute: "/index.html", "/assets/app.js"
    std::string_view content_type;  // "text/html; charset=utf-8", "image/svg+xml", ...
    std::string_view bytes;         // the file's content, byte for byte
};

// Every embedded file, sorted by path.
std::span<const Asset> embedded_assets();

// The file at `path` ("/index.html"); "" and "/" name "/index.html". A query or
// fragment is ignored; none when no file has that path.
std::optional<Asset> find_asset(std::string_view path);

// The content type of a file by its extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

}  // namespace halvix::application::app_config
