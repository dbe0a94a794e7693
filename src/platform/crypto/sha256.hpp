/*
 * Declares SHA-256 as 32 raw bytes and as 64 lower-case hex characters.
 */
#pragma once
// SHA-256 digests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvix::platform::crypto {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);  // lower-case

}  // namespace halvix::platform::crypto
