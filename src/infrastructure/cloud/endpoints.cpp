/*
 * Builds the request paths that need runtime parts: the paged catalog query and the device
 * endpoints whose template carries the device id.
 */
#include "infrastructure/cloud/endpoints.hpp"

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"

namespace halvix::infrastructure::cloud {

namespace {
constexpr std::string_view kDeviceIdPlaceholder = "{deviceId}";
}

// The cursor is added whenever present, even as an empty string, giving "...?limit=200&cursor=".
std::string catalog_page_path(const std::optional<std::string>& cursor) {
    std::string path = fmt::format("{}?limit={}", kCatalogs.path, kCatalogPageLimit);
    if (cursor) {
        path += "&cursor=";
        path += common::encoding::percent_encode(*cursor);
    }
    return path;
}

bool is_usable_device_id(std::string_view device_id) {
    // UTF-8 validity is checked first so that next_scalar below walks only well-formed text.
    if (device_id.empty() || !common::utf8::is_valid(device_id)) return false;
    // A dot segment would be removed from the path on the way out.
    if (device_id == "." || device_id == "..") return false;
    std::size_t pos = 0;
    while (pos < device_id.size()) {
        const char32_t c = common::utf8::next_scalar(device_id, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

std::expected<std::string, std::string> device_path(const Endpoint& endpoint, std::string_view device_id) {
    if (!is_usable_device_id(device_id)) return std::unexpected(std::string(kInvalidDeviceId));
    std::string path(endpoint.path);
    const auto at = path.find(kDeviceIdPlaceholder);
    // A template without the placeholder comes back unchanged, though the id was still checked.
    // Only the first placeholder is replaced.
    if (at == std::string::npos) return path;
    path.replace(at, kDeviceIdPlaceholder.size(), common::encoding::percent_encode(device_id));
    return path;
}

}  // namespace halvix::infrastructure::cloud
