/*
 * Tests how manager replies are read. server_message accepts a server-supplied value only if it is
 * a short, plain, valid UTF-8 string. parse_response_body turns a body into JSON and falls back to
 * an empty object when the body is blank or broken. non_success_text uses the manager's error text
 * when acceptable, otherwise a generic line with the HTTP status.
 */
#include "infrastructure/cloud/manager_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvix::infrastructure::cloud {
namespace {

using common::json::Json;

// Repeats a unit n times, used to build texts at and beyond the length limit.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(ServerMessage, AcceptsOnlyShortPlainTexts) {
    struct Case {
        const char* name;
        Json value;
        std::optional<std::string> expected;
    };
    // The limit is 200 characters after trimming, counted per character, not per byte: 200 copies
    // of あ take 600 UTF-8 bytes and still pass. Ideographic spaces are trimmed and U+00A0 is kept,
    // while control characters, angle brackets and non-strings are refused.
    const std::vector<Case> cases = {
        {"trimmed", Json("  見つかりません \t"), "見つかりません"},
        {"ideographic spaces trimmed", Json("\u3000理由\u3000"), "理由"},
        {"200 Japanese characters", Json(repeat("あ", 200)), repeat("あ", 200)},
        {"200 after trimming", Json(" " + repeat("x", 200) + " "), repeat("x", 200)},
        {"201 characters", Json(repeat("x", 201)), std::nullopt},
        {"10,000 characters", Json(repeat("y", 10'000)), std::nullopt},
        {"line feed inside", Json("a\nb"), std::nullopt},
        {"NUL inside", Json(std::string("a\0b", 3)), std::nullopt},
        {"DEL inside", Json("a\x7f" "b"), std::nullopt},
        {"C1 control inside", Json("a\u0085b"), std::nullopt},
        {"U+00A0 inside is fine", Json("a\u00a0b"), "a\u00a0b"},
        {"HTML tag", Json("<b>x</b>"), std::nullopt},
        {"greater-than alone", Json("a > b"), std::nullopt},
        {"blank", Json("   "), std::nullopt},
        {"empty", Json(""), std::nullopt},
        {"number", Json(42), std::nullopt},
        {"null", Json(nullptr), std::nullopt},
        {"object", Json::object(), std::nullopt},
        {"invalid UTF-8", Json(std::string("a\xff")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(server_message(c.value), c.expected);
    }
    EXPECT_EQ(server_message(nullptr), std::nullopt);
}

TEST(ParseResponseBody, BlankAndBrokenBodiesGiveAnEmptyObject) {
    struct Case {
        const char* name;
        std::string text;
        Json expected;
        std::string stderr_line;  // empty: nothing written
    };
    // A broken body writes one stderr line with the status and the body's byte count, never the
    // body itself, while a blank body writes nothing. A scalar body is returned as is, and 100
    // levels of nesting are refused as too deep.
    const std::vector<Case> cases = {
        {"empty", "", Json::object(), ""},
        {"white space", " \r\n\t ", Json::object(), ""},
        {"object", R"({"a":[1,2]})", Json{{"a", {1, 2}}}, ""},
        {"scalar", "  17 ", Json(17), ""},
        {"eight bytes of text", "not json", Json::object(), "API応答がJSONではありません（HTTP 200、8バイト）\n"},
        {"trailing garbage", "{} x", Json::object(), "API応答がJSONではありません（HTTP 200、4バイト）\n"},
        {"HTML page", "<html>secret-token</html>", Json::object(),
         "API応答がJSONではありません（HTTP 200、25バイト）\n"},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), Json::object(),
         "API応答がJSONではありません（HTTP 200、200バイト）\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stderr is captured around the single call, so only its output is compared.
        testing::internal::CaptureStderr();
        const Json value = parse_response_body(200, c.text);
        const std::string written = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(common::json::strict_equal(value, c.expected)) << value.dump();
        EXPECT_EQ(written, c.stderr_line);
    }
}

TEST(NonSuccessText, ManagerErrorWhenAcceptableElseTheStatus) {
    // The error member passes through the same checks as server_message and is trimmed when
    // acceptable. A 201-character text, a different key or a non-object body falls back to the
    // status line.
    EXPECT_EQ(non_success_text({403, Json{{"error", " 権限がありません "}}}), "権限がありません");
    EXPECT_EQ(non_success_text({401, Json::object()}), "管理サーバーへのリクエストに失敗しました（401）");
    EXPECT_EQ(non_success_text({500, Json{{"error", std::string(201, 'e')}}}),
              "管理サーバーへのリクエストに失敗しました（500）");
    EXPECT_EQ(non_success_text({502, Json{{"message", "not the error key"}}}),
              "管理サーバーへのリクエストに失敗しました（502）");
    EXPECT_EQ(non_success_text({404, Json::array({"error"})}), "管理サーバーへのリクエストに失敗しました（404）");
}

}  // namespace
}  // namespace halvix::infrastructure::cloud
