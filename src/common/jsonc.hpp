#pragma once
// Comments in JSON texts that allow them ("//" to the end of the line, "/* ... */").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::common::jsonc {

// One comment: the bytes [begin, end) of the text.
struct CommentSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    friend bool operator==(const CommentSpan&, const CommentSpan&) = default;
};

// The comments outside JSON strings, in text order. A line comment ends before its
// line feed (or at the end of the text); a block comment ends after the first "*/"
// that follows its opening (or at the end of the text when it is not closed, so
// "/*/" stays open). Inside a string a backslash escapes the byte after it.
std::vector<CommentSpan> comment_spans(std::string_view text);

// The text without its comments (a line comment's line feed stays).
std::string strip_comments(std::string_view text);

// The text with every byte of a comment except line feeds replaced by a space, so
// that the result has the input's length and byte offsets carry over.
std::string blank_comments(std::string_view text);

// The text with every comma that only white space separates from a closing "]"
// or "}" replaced by a space (commas inside strings are left alone). A comma with no
// member before it (after "{", "[", another comma or at the start) is not a trailing
// comma and stays, so "{,}" remains invalid. Comments are expected to be blanked first.
std::string blank_trailing_commas(std::string_view text);

}  // namespace halvix::common::jsonc
