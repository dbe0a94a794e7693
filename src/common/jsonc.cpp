#include "common/jsonc.hpp"

namespace halvix::common::jsonc {
namespace {

// The position just past the string whose opening quote is at `open`, or the
// text's length when it is not closed. A backslash escapes the byte after it.
std::size_t end_of_string(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            i += 2;
            continue;
        }
        if (text[i] == '"') return i + 1;
        ++i;
    }
    return text.size();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<CommentSpan> comment_spans(std::string_view text) {
    std::vector<CommentSpan> spans;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            i = end_of_string(text, i);
            continue;
        }
        if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
            std::size_t stop = n;
            if (text[i + 1] == '*') {
                if (const auto close = text.find("*/", i + 2); close != std::string_view::npos) stop = close + 2;
            } else {
                if (const auto line_feed = text.find('\n', i + 2); line_feed != std::string_view::npos) {
                    stop = line_feed;
                }
            }
            spans.push_back({i, stop});
            i = stop;
            continue;
        }
        ++i;
    }
    return spans;
}

std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t kept_from = 0;
    for (const CommentSpan& span : comment_spans(text)) {
        out.append(text.substr(kept_from, span.begin - kept_from));
        kept_from = span.end;
    }
    out.append(text.substr(kept_from));
    return out;
}

std::string blank_comments(std::string_view text) {
    std::string out(text);
    for (const CommentSpan& span : comment_spans(text)) {
        for (std::size_t i = span.begin; i < span.end; ++i) {
            if (out[i] != '\n') out[i] = ' ';
        }
    }
    return out;
}

std::string blank_trailing_commas(std::string_view text) {
    std::string out(text);
    const std::size_t n = out.size();
    // The last byte outside white space before the current one: a comma right after an
    // opening bracket or another comma follows no member and is not a trailing comma.
    char previous = '\0';
    std::size_t i = 0;
    while (i < n) {
        if (out[i] == '"') {
            i = end_of_string(out, i);
            previous = '"';
            continue;
        }
        const char c = out[i];
        if (c == ',' && previous != '\0' && previous != '{' && previous != '[' && previous != ',') {
            std::size_t j = i + 1;
            while (j < n && is_ascii_space(out[j])) ++j;
            if (j < n && (out[j] == ']' || out[j] == '}')) out[i] = ' ';
        }
        if (!is_ascii_space(c)) previous = c;
        ++i;
    }
    return out;
}

}  // namespace halvix::common::jsonc
