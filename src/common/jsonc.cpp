#include "common/jsonc.hpp"

namespace halvix::common::jsonc {

std::vector<CommentSpan> comment_spans(std::string_view text) {
    std::vector<CommentSpan> spans;
    const std::size_t n = text.size();
    bool in_string = false;
    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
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

}  // namespace halvix::common::jsonc
