#pragma once
// UTF-8 helpers. Counting and cutting work on Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvix::common::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values; never splits one.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim(std::string_view text);

// Invalid sequences replaced by U+FFFD; valid text is returned unchanged.
std::string to_valid(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append_scalar(std::string& out, char32_t scalar);

}  // namespace halvix::common::utf8
