#pragma once
// Brotli streams (RFC 7932) decoded in memory with libbrotlidec. The library
// is loaded when the first stream is decoded rather than linked, so the
// command-line modes start without it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace halvix::platform::brotli {

// The content of `stream`, one whole brotli stream whose content is exactly
// `size` bytes long. Fails with the reason, and without touching memory
// beyond those `size` bytes, when the stream is corrupt, ends early, goes on
// after its end or holds more or fewer than `size` bytes.
std::expected<std::string, std::string> decode(std::string_view stream, std::size_t size);

}  // namespace halvix::platform::brotli
