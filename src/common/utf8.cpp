/*
 * Decodes UTF-8 one sequence at a time with a single decoder, `decode`, which every public helper
 * walks the text with. Because of that, validation, counting, cutting, trimming and repair all
 * split ill-formed bytes into the same units. Each step consumes at least one byte, so every loop
 * moves forward. `append_scalar` is the only encoder, and `to_valid` uses it to write its
 * replacement characters.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace halvix::common::utf8 {
namespace {

// U+FFFD, written for each ill-formed unit and returned by `next_scalar` for such a unit or at the
// end.
constexpr char32_t kReplacement = 0xFFFD;

struct Step {
    std::size_t length;  // bytes consumed, at least 1
    bool valid;
    char32_t scalar;     // meaningful only when valid
};

// Decodes the sequence at `pos`. An ill-formed sequence is consumed as its
// maximal subpart (the longest prefix of a well-formed sequence, at least one
// byte), so that each becomes one U+FFFD.
Step decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Precondition: `pos` is below `text.size()`; every caller checks this before calling.
    const std::uint8_t lead = byte(pos);
    if (lead < 0x80) return {1, true, lead};

    std::size_t need = 0;
    char32_t scalar = 0;
    // Allowed range of the next continuation byte: only the first one after E0, ED, F0 or F4 is
    // narrowed, and the reset inside the loop puts the rest back to 80..BF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlongs
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlongs
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false, 0};  // continuation byte, C0, C1 or F5..FF
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < need; ++i) {
        const std::size_t at = pos + 1 + i;
        // A sequence cut off by the end of the text is one unit covering the bytes read so far, so
        // E2 82 at the end gives length 2, invalid.
        if (at >= text.size()) return {length, false, 0};
        const std::uint8_t b = byte(at);
        // The offending byte is not consumed and starts the next unit: E0 80 gives length 1 here,
        // and 80 then becomes a second U+FFFD.
        if (b < low || b > high) return {length, false, 0};
        low = 0x80;
        high = 0xBF;
        scalar = (scalar << 6) | (b & 0x3F);
        ++length;
    }
    return {length, true, scalar};
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Step step = decode(text, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    // Ill-formed units count one each, matching the U+FFFD that `to_valid` would write for each.
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode(text, pos).length;
    return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t pos = 0;
    // Advances by whole units, so an ill-formed unit counts as one and is never split; max_scalars
    // 0 gives an empty view.
    for (std::size_t count = 0; pos < text.size() && count < max_scalars; ++count) {
        pos += decode(text, pos).length;
    }
    return text.substr(0, pos);
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = decode(text, begin);
        // An ill-formed unit stops trimming and is kept.
        if (!step.valid || !is_white_space(step.scalar)) break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Find the start of the last sequence: at most three continuation bytes back.
        std::size_t start = end - 1;
        // The walk stops at `begin` so it never re-enters the trimmed front. Example: a tail of E3
        // 80 80 (U+3000) walks back over two continuation bytes to E3, decodes three bytes ending
        // exactly at `end`, and is dropped.
        while (start > begin && end - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Step step = decode(text, start);
        // A decode that ends short of or past `end` means the tail is not one well-formed
        // sequence, so it stays.
        if (!step.valid || start + step.length != end || !is_white_space(step.scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string to_valid(std::string_view bytes) {
    std::string out;
    // Only a capacity hint: each replaced unit of one or two bytes grows to three bytes.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Step step = decode(bytes, pos);
        if (step.valid) {
            // Well-formed sequences are copied byte for byte, so valid input comes back unchanged.
            out.append(bytes.substr(pos, step.length));
        } else {
            append_scalar(out, kReplacement);
        }
        pos += step.length;
    }
    return out;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return kReplacement;
    const Step step = decode(text, pos);
    pos += step.length;
    return step.valid ? step.scalar : kReplacement;
}

void append_scalar(std::string& out, char32_t scalar) {
    // Out-of-range values are mapped before encoding, so the bytes written are always well-formed.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = kReplacement;
    const auto put = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
    if (scalar < 0x80) {
        put(scalar);
    } else if (scalar < 0x800) {
        put(0xC0 | (scalar >> 6));
        put(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        // Example: U+20AC gives E2, then 0x82 from bits 6..11 and 0xAC from bits 0..5.
        put(0xE0 | (scalar >> 12));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    } else {
        put(0xF0 | (scalar >> 18));
        put(0x80 | ((scalar >> 12) & 0x3F));
        put(0x80 | ((scalar >> 6) & 0x3F));
        put(0x80 | (scalar & 0x3F));
    }
}

}  // namespace halvix::common::utf8
