#pragma once
// UTF-8 helpers. Counting and cutting work on Unicode scalar values.
//
// Ill-formed input is handled the way U+FFFD replacement sees it: each maximal
// ill-formed subpart (the longest start of a well-formed sequence, else one
// byte) counts as one unit, so counting, cutting and `to_valid` agree.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvix::common::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text (each ill-formed unit counts one).
std::size_t count_scalars(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values; never splits one.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// Removes leading and trailing Unicode white space (the White_Space property:
// U+0009..000D, 0020, 0085, 00A0, 1680, 2000..200A, 2028, 2029, 202F, 205F, 3000).
std::string_view trim(std::string_view text);

// Invalid sequences replaced by U+FFFD; valid text is returned unchanged.
std::string to_valid(std::string_view bytes);

// Appends the UTF-8 form of a scalar value; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void append_scalar(std::string& out, char32_t scalar);

// Decodes the scalar value at byte offset `pos` and moves `pos` past it. An
// ill-formed unit gives U+FFFD; `pos` at or past the end gives U+FFFD and stays.
char32_t next_scalar(std::string_view text, std::size_t& pos);

}  // namespace halvix::common::utf8
