/*
 * Converts raw bytes to and from Base64 (standard and URL-safe) and percent and form escapes, and
 * to lower-case hex. Both Base64 encoders share one routine that differs only in alphabet and
 * padding. Both decoders strip or forbid padding, then share one strict decoder.
 */
#include "common/encoding.hpp"

#include <cstring>

namespace halvix::common::encoding {
namespace {

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Each three bytes form a 24-bit number, written as four 6-bit indices. A tail of one byte gives
// two characters and a tail of two bytes gives three, padded only when `pad` is set. E.g. "M"
// (0x4D) gives indices 19 and 16, so "TQ==" in the standard alphabet.
std::string base64_encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Bytes go through uint8_t so that values above 0x7F don't sign-extend into `n`.
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = at(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Returns -1 for any other character, '=' and white space included, which is what makes decoding
// strict.
int sextet(char c, bool url_safe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url_safe ? '-' : '+')) return 62;
    if (c == (url_safe ? '_' : '/')) return 63;
    return -1;
}

// Decodes unpadded data characters. Error texts name offsets, never input bytes:
// the decoded data is often a key.
std::expected<std::string, std::string> decode_sextets(std::string_view text, bool url_safe) {
    // One leftover character holds only 6 bits, less than a byte.
    if (text.size() % 4 == 1) return std::unexpected(std::string("invalid Base64 length"));
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int value = sextet(text[i], url_safe);
        if (value < 0) {
            return std::unexpected(text[i] == '='
                                       ? "invalid Base64 padding at offset " + std::to_string(i)
                                       : "invalid Base64 character at offset " + std::to_string(i));
        }
        // Emits a byte once 8 bits are pending, so after each character at most 4 bits stay
        // pending; older bits shift out of the 32-bit buffer unused.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // The 2 or 4 leftover bits must be zero, so each byte string has one accepted encoding. "TR"
    // would decode to "M" but leaves bits 0001, so it is refused.
    if ((buffer & ((1U << bits) - 1)) != 0) {
        return std::unexpected(std::string("invalid Base64: the last character has non-zero trailing bits"));
    }
    return out;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Unlike the unreserved set, this keeps '*' and escapes '~'.
bool is_form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

void append_escape(std::string& out, unsigned char c) {
    out += '%';
    out += kHexUpper[c >> 4];
    out += kHexUpper[c & 15];
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' is decoded only when two hex digits of either case follow; a lone or malformed '%' is
// copied as it is.
std::string percent_decode_impl(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return base64_encode_with(bytes, kStandardAlphabet, true); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Up to two trailing '=' are removed and the rest is checked like unpadded input. Any other
    // '=', e.g. a third one, therefore fails as bad padding.
    if (text.size() % 4 != 0) return std::unexpected(std::string("invalid Base64 length"));
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decode_sextets(text.substr(0, text.size() - padding), false);
}

std::string base64url_encode(std::string_view bytes) { return base64_encode_with(bytes, kUrlSafeAlphabet, false); }

// No padding is stripped here, so any '=' fails.
std::expected<std::string, std::string> base64url_decode(std::string_view text) {
    return decode_sextets(text, true);
}

std::string percent_encode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// A literal '+' is escaped as "%2B", so form_urldecode doesn't read it back as a space.
std::string form_urlencode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_form_safe(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::string form_urldecode(std::string_view text) { return percent_decode_impl(text, true); }

std::string percent_decode(std::string_view text) { return percent_decode_impl(text, false); }

// High nibble first: bytes 0x0A 0xFF give "0aff".
std::string hex_lower(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += kHexLower[c >> 4];
        out += kHexLower[c & 15];
    }
    return out;
}

}  // namespace halvix::common::encoding
