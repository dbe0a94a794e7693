#pragma once
// Byte encodings.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::common::encoding {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with padding (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet only, correct padding, zero trailing bits, no white space.
// Error texts give an offset at most, never the input's bytes.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet only, no padding, zero trailing bits, no white space.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// Every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view bytes);
// application/x-www-form-urlencoded serialisation of one name or value
// (space becomes "+", only A-Z a-z 0-9 "*-._" kept).
std::string form_urlencode(std::string_view bytes);
// application/x-www-form-urlencoded parsing of one name or value
// ("+" becomes a space, "%XX" decoded, malformed escapes kept literally).
std::string form_urldecode(std::string_view text);
// Percent-decoding of "%XX"; malformed escapes kept literally.
std::string percent_decode(std::string_view text);

std::string hex_lower(std::string_view bytes);

}  // namespace halvix::common::encoding
