/*
 * Builds the fixed HTML pages the browser sees after the sign-in redirect and wraps each one in a
 * complete HTTP/1.1 response. `page` assembles one document from a title and the card's inner
 * elements, inlining the shared stylesheet and logo. `response` puts a status line and fixed
 * headers, including the body's byte length, in front of a finished page. The public functions
 * pair each page with its status: 200 for success, 400 for rejected and 404 for not found. No
 * state is kept; every call rebuilds the whole text.
 */
#include "application/sign_in/oauth_callback_page.hpp"

#include <string_view>

#include <fmt/core.h>

namespace halvix::application::sign_in::oauth_callback_page {

namespace {

// The whole stylesheet, inlined into the page's <style> element because the response's
// Content-Security-Policy allows only inline styles and loads nothing else. Light colours are
// custom properties on :root, and the dark-scheme media query overrides the same names, so the
// rules below only ever use var(...).
constexpr std::string_view kStyle = R"css(:root{color-scheme:light dark;font-family:ui-sans-serif,system-ui,-apple-system,BlinkMacSystemFont,"Segoe UI","Hiragino Sans","Noto Sans JP",sans-serif;--page-bg:#e8eaed;--card-bg:#ffffff;--card-border:#e5e7eb;--text:#111827;--text-muted:#4b5563;--text-subtle:#6b7280;--button-bg:#111827;--button-bg-hover:#374151;--button-text:#ffffff;--note-bg:#f0f9ff;--note-border:#bae6fd;--note-text:#082f49;--note-icon:#0284c7}
@media (prefers-color-scheme:dark){:root{--page-bg:#0a0a0a;--card-bg:rgba(255,255,255,.04);--card-border:rgba(255,255,255,.08);--text:#ffffff;--text-muted:#a1a1aa;--text-subtle:#a1a1aa;--button-bg:#ffffff;--button-bg-hover:#e4e4e7;--button-text:#111827;--note-bg:rgba(56,189,248,.1);--note-border:rgba(56,189,248,.2);--note-text:#e0f2fe;--note-icon:#7dd3fc}}
*,*::before,*::after{box-sizing:border-box}
body{min-height:100vh;min-height:100dvh;margin:0;display:flex;align-items:center;justify-content:center;padding:24px;color:var(--text);background:var(--page-bg)}
main{width:min(100%,28rem)}
.card{display:flex;flex-direction:column;align-items:center;padding:32px;text-align:center;border:1px solid var(--card-border);border-radius:16px;background:var(--card-bg);box-shadow:0 1px 2px rgba(0,0,0,.05)}
.logo{display:block;width:48px;height:48px}
h1{margin:24px 0 0;font-size:1.125rem;line-height:1.75rem;font-weight:600}
.lead{margin:8px 0 0;color:var(--text-muted);font-size:.875rem;line-height:1.5rem}
.note{display:flex;gap:12px;align-items:flex-start;width:100%;margin:20px 0 0;padding:12px 16px;text-align:left;border:1px solid var(--note-border);border-radius:12px;color:var(--note-text);background:var(--note-bg);font-size:.875rem;line-height:1.5rem;font-weight:500}
.note svg{flex-shrink:0;margin-top:4px;color:var(--note-icon)}
.return-link{display:inline-flex;align-items:center;justify-content:center;min-height:44px;margin:24px 0 0;padding:8px 16px;border-radius:8px;color:var(--button-text);background:var(--button-bg);font-size:.875rem;line-height:1.25rem;font-weight:500;text-decoration:none;transition:background-color .15s ease}
.return-link:hover{background:var(--button-bg-hover)}
.return-link:focus-visible{outline:2px solid var(--button-bg);outline-offset:2px}
@media (prefers-reduced-motion:reduce){.return-link{transition:none}}
.hint{margin:16px 0 0;color:var(--text-subtle);font-size:.75rem;line-height:1.25rem})css";

// The product mark: a blue rounded square holding a white "H".
constexpr std::string_view kLogo =
    R"svg(<svg class="logo" role="img" aria-label="Halvix" viewBox="0 0 48 48" xmlns="http://www.w3.org/2000/svg">)svg"
    R"svg(<rect width="48" height="48" rx="12" fill="#2563eb"/>)svg"
    R"svg(<path d="M16 13v22M32 13v22M16 24h16" fill="none" stroke="#ffffff" stroke-width="4" stroke-linecap="round"/>)svg"
    R"svg(</svg>)svg";

// Padlock icon for the success note. Its stroke is currentColor, so the `.note svg` rule's
// --note-icon colour tints it. aria-hidden keeps it out of the accessibility tree, since the
// note's text follows it.
constexpr std::string_view kPadlock =
    R"svg(<svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.8">)svg"
    R"svg(<rect x="5" y="10" width="14" height="10" rx="2"/>)svg"
    R"svg(<path d="M8 10V7a4 4 0 0 1 8 0v3" stroke-linecap="round"/>)svg"
    R"svg(</svg>)svg";

// The title goes in front of the " | Halvix" suffix, and the logo and `elements` go inside the
// card. `elements` must contain the h1 with id "result-title", which the section's aria-labelledby
// refers to. It must also end with "\n", because the template adds none before "</section>". All
// three pages do both. The text is inserted as it is, so only fixed markup is passed.
std::string page(std::string_view title, std::string_view elements) {
    return fmt::format(
        "<!doctype html>\n"
        "<html lang=\"ja\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<title>{} | Halvix</title>\n"
        "<style>{}</style>\n"
        "</head>\n"
        "<body>\n"
        "<main>\n"
        "<section class=\"card\" aria-labelledby=\"result-title\">\n"
        "{}\n"
        "{}"
        "</section>\n"
        "</main>\n"
        "</body>\n"
        "</html>\n",
        title, kStyle, kLogo, elements);
}

// Content-Length is body.size(), a count of UTF-8 bytes and not characters; this matters because
// each Japanese character takes several bytes. "Connection: close" matches the listener writing
// one response and then closing the socket.
std::string response(std::string_view status, const std::string& body) {
    return fmt::format(
        "HTTP/1.1 {}\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src 'none'\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Cache-Control: no-store\r\n"
        "Content-Length: {}\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{}",
        status, body.size(), body);
}

}  // namespace

// The only page with a note and a return link. The link uses the custom halvix-v2 scheme, so the
// browser hands it to the app registered for that scheme rather than loading a page. The padlock
// is passed in through fmt::format, which puts it in front of the note's text.
std::string success_page() {
    return page("接続を確認しています",
                fmt::format("<h1 id=\"result-title\">認証情報を受け取りました</h1>\n"
                            "<p class=\"lead\">Halvixで接続を確認しています。確認が完了すると、アプリ内で結果をお知らせします。</p>\n"
                            "<p class=\"note\">{}<span>認証情報は確認後にOSの安全な保管領域へ保存されます</span></p>\n"
                            "<a class=\"return-link\" href=\"halvix-v2://oauth-return\">Halvixに戻る</a>\n"
                            "<p class=\"hint\">このタブは閉じても構いません。接続確認が失敗した場合は、Halvixに原因を表示します。</p>\n",
                            kPadlock));
}

// Only a heading and a lead paragraph, with no link. The lead tells the user to go back to the app
// and start the sign-in again.
std::string not_found_page() {
    return page("ページが見つかりません",
                "<h1 id=\"result-title\">ページが見つかりません</h1>\n"
                "<p class=\"lead\">認証を開始したHalvixへ戻り、もう一度お試しください。</p>\n");
}

std::string rejected_page() {
    return page("認証を確認できませんでした",
                "<h1 id=\"result-title\">認証を確認できませんでした</h1>\n"
                "<p class=\"lead\">この応答は進行中のサインインのものではありません。Halvixに戻り、もう一度お試しください。</p>\n");
}

// Each call rebuilds its page, and the status text follows "HTTP/1.1 " exactly as given.
std::string success_response() { return response("200 OK", success_page()); }
std::string rejected_response() { return response("400 Bad Request", rejected_page()); }
std::string not_found_response() { return response("404 Not Found", not_found_page()); }

}  // namespace halvix::application::sign_in::oauth_callback_page
