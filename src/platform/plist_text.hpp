#pragma once
// The old text form of property lists, used by plist.cpp:
//   { key = value; "quoted key" = ( item, item ); data = <0fa3 9b>; }
// Strings are unquoted runs of letters, digits and "_$/:.-", or quoted with
// double or single quotes and C-like escapes (\n, \t, octal \NNN, \UXXXX...).
// Comments "//" and "/* */" count as white space. A text that is not one value
// is read as a strings file: "key = value;" pairs (or "key;") up to the end,
// forming a dictionary.
#include <expected>
#include <string>
#include <string_view>

#include "platform/plist.hpp"

namespace halvix::platform::plist::detail {

// `text` has no byte order mark. Errors name the line.
std::expected<Value, std::string> parse_text(std::string_view text);

}  // namespace halvix::platform::plist::detail
