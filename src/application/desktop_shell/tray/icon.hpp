#pragma once
// The tray icon's image: the product mark, a 64 x 64 RGBA PNG compiled into the
// executable, shown as a template image (the desktop may tint it).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace halvix::application::desktop_shell::tray {

// The PNG bytes.
std::string_view icon_png();

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// Reads the PNG's header: its size when it is an 8-bit RGBA PNG image that
// starts with its header chunk and ends with its end chunk; an error text otherwise.
std::expected<ImageSize, std::string> read_rgba_png(std::string_view png);

}  // namespace halvix::application::desktop_shell::tray
