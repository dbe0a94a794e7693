/*
 * Tests the two fixed HTTP responses of the OAuth callback page and the text of each page. Each
 * response is cut at its first blank line into header lines and a body. The header lines must
 * equal the expected status line and security headers exactly and in order, and the body must
 * equal what the matching page function returns. A second test looks for fixed Japanese texts in
 * each page and checks that only the success page links back to the app.
 */
#include "application/sign_in/oauth_callback_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvix::application::sign_in::oauth_callback_page {
namespace {

struct Split {
    std::vector<std::string> head;  // status line and header lines
    std::string body;
};

// Cuts at the first CRLF CRLF and keeps the final CRLF in the head (end + 2), so the loop can
// treat every header line as ending in CRLF. For "A\r\nB\r\n\r\nX" the head is "A\r\nB\r\n", which
// gives lines "A" and "B", and the body is "X".
Split split(const std::string& response) {
    Split out;
    const auto end = response.find("\r\n\r\n");
    // A missing blank line is recorded as a test failure, but the function still goes on to slice
    // the text.
    EXPECT_NE(end, std::string::npos);
    std::string head = response.substr(0, end + 2);
    out.body = response.substr(end + 4);
    for (std::size_t at = 0; at < head.size();) {
        const auto eol = head.find("\r\n", at);
        out.head.push_back(head.substr(at, eol - at));
        at = eol + 2;
    }
    return out;
}

TEST(OAuthCallbackPage, ResponsesAreCompleteHttpTexts) {
    struct Case {
        std::string response;
        std::string status_line;
        std::string page;
    };
    const std::vector<Case> cases = {
        {success_response(), "HTTP/1.1 200 OK", success_page()},
        {not_found_response(), "HTTP/1.1 404 Not Found", not_found_page()},
    };
    for (const auto& c : cases) {
        const Split s = split(c.response);
        EXPECT_EQ(s.body, c.page);
        const std::vector<std::string> expected = {
            c.status_line,
            "Content-Type: text/html; charset=utf-8",
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'none'",
            "X-Content-Type-Options: nosniff",
            "Referrer-Policy: no-referrer",
            "Cache-Control: no-store",
            "Content-Length: " + std::to_string(c.page.size()),
            "Connection: close",
        };
        // Comparing whole vectors also fixes the order of the headers and rules out any extra
        // header.
        EXPECT_EQ(s.head, expected);
        // Nothing the policy would block, and no bare line feeds in the head.
        EXPECT_EQ(c.page.find("<script"), std::string::npos);
        EXPECT_EQ(c.page.find("src=\"http"), std::string::npos);
        EXPECT_EQ(c.page.find("<link"), std::string::npos);
        EXPECT_TRUE(c.page.starts_with("<!doctype html>\n<html lang=\"ja\">"));
        EXPECT_NE(c.page.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"), std::string::npos);
        EXPECT_NE(c.page.find(R"(<meta name="color-scheme" content="light dark">)"), std::string::npos);
        EXPECT_NE(c.page.find(R"(<section class="card" aria-labelledby="result-title">)" "\n" R"(<svg class="logo" role="img" aria-label="Halvix" viewBox="0 0 48 48")"),
                  std::string::npos);
        EXPECT_NE(c.page.find("@media (prefers-color-scheme:dark)"), std::string::npos);
    }
}

TEST(OAuthCallbackPage, Texts) {
    const std::string ok = success_page();
    for (const char* text : {
             "<title>接続を確認しています | Halvix</title>",
             "<h1 id=\"result-title\">認証情報を受け取りました</h1>",
             "<p class=\"lead\">Halvixで接続を確認しています。確認が完了すると、アプリ内で結果をお知らせします。</p>",
             "認証情報は確認後にOSの安全な保管領域へ保存されます",
             "<a class=\"return-link\" href=\"halvix-v2://oauth-return\">Halvixに戻る</a>",
             "<p class=\"hint\">このタブは閉じても構いません。接続確認が失敗した場合は、Halvixに原因を表示します。</p>",
             R"(<rect x="5" y="10" width="14" height="10" rx="2"/>)",
             R"(d="M8 10V7a4 4 0 0 1 8 0v3")",
         }) {
        EXPECT_NE(ok.find(text), std::string::npos) << text;
    }
    const std::string missing = not_found_page();
    for (const char* text : {
             "<title>ページが見つかりません | Halvix</title>",
             "<h1 id=\"result-title\">ページが見つかりません</h1>",
             "<p class=\"lead\">認証を開始したHalvixへ戻り、もう一度お試しください。</p>",
         }) {
        EXPECT_NE(missing.find(text), std::string::npos) << text;
    }
    // Only the success page carries the link to the app's custom URL scheme. The not-found page
    // instead tells the user to go back to the app and try again.
    EXPECT_EQ(missing.find("return-link\" href"), std::string::npos);
}

}  // namespace
}  // namespace halvix::application::sign_in::oauth_callback_page
