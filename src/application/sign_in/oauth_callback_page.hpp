#pragma once
// The pages the sign-in's loopback listener answers the browser with.
// Each response is one complete HTTP/1.1 text (status line, headers, blank line,
// page) written at once; the connection is closed after it.
#include <string>

namespace halvix::application::sign_in::oauth_callback_page {

// The HTML documents alone.
std::string success_page();
std::string not_found_page();
// The page for a callback that belongs to no pending sign-in (its state does not match).
std::string rejected_page();

// "HTTP/1.1 200 OK" with the success page / "HTTP/1.1 404 Not Found" with the
// not-found page, each with the fixed security headers, its byte length and
// "Connection: close".
std::string success_response();
std::string not_found_response();
// "HTTP/1.1 400 Bad Request" with the rejected page, built the same way.
std::string rejected_response();

}  // namespace halvix::application::sign_in::oauth_callback_page
