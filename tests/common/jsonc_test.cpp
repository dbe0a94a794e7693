// Comments in JSON texts: where they are, and the text without them or blanked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/jsonc.hpp"

namespace halvix::common::jsonc {
namespace {

// Spans are half-open byte ranges, so in "1 // two\n3" the line comment covers 2 to 8 and the
// newline stays in the text. Comment markers inside string literals, even after an escaped quote,
// are not comments, and an unterminated string hides the rest of the text.
TEST(Jsonc, CommentsOutsideStringsOnly) {
    struct Case {
        std::string text;
        std::vector<CommentSpan> spans;
        std::string stripped;
        std::string blanked;
    };
    const Case cases[] = {
        {"{}", {}, "{}", "{}"},
        {"1 // two\n3", {{2, 8}}, "1 \n3", "1       \n3"},
        {"1 // to the end", {{2, 15}}, "1 ", "1              "},
        {"1 /* a\nb */ 2", {{2, 11}}, "1  2", "1     \n     2"},
        {"1 /* open", {{2, 9}}, "1 ", "1        "},
        {"/*/ 1", {{0, 5}}, "", "     "},
        {"/**/1/**/", {{0, 4}, {5, 9}}, "1", "    1    "},
        {R"({"a//b": "/*c*/"})", {}, R"({"a//b": "/*c*/"})", R"({"a//b": "/*c*/"})"},
        {R"(["\"//", 1] // x)", {{12, 16}}, R"(["\"//", 1] )", R"(["\"//", 1]     )"},
        {R"(["\\"//x)", {{5, 8}}, R"(["\\")", R"(["\\"   )"},
        {"\"open // string", {}, "\"open // string", "\"open // string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comment_spans(c.text), c.spans) << c.text;
        EXPECT_EQ(strip_comments(c.text), c.stripped) << c.text;
        EXPECT_EQ(blank_comments(c.text), c.blanked) << c.text;
        // Blanking turns each comment byte into a space but keeps newlines, so byte offsets and
        // line numbers into the original text stay valid.
        EXPECT_EQ(blank_comments(c.text).size(), c.text.size()) << c.text;
    }
}

}  // namespace
}  // namespace halvix::common::jsonc
