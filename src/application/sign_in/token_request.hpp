#pragma once
// One request to an OAuth token endpoint: a POST of an
// application/x-www-form-urlencoded form whose values (codes, verifiers, refresh
// tokens, client secrets) are secrets, asking for JSON. Used by the sign-in's
// code exchange, the session refresh and the connectors' token refresh.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.hpp"

namespace halvix::application::sign_in::token_request {

struct TokenRequest {
    TokenRequest(std::string token_endpoint, std::chrono::milliseconds time_out)
        : endpoint(std::move(token_endpoint)), timeout(time_out) {}

    std::string endpoint;
    // The form's name/value pairs, in this order. Holds secrets: add pairs with
    // `field`, which leaves no stray copy behind.
    std::vector<std::pair<std::string, std::string>> form;
    // Client credentials sent with HTTP Basic authentication. Holds a secret.
    std::optional<platform::http::BasicAuth> basic_auth;
    std::chrono::milliseconds timeout;

    // Appends one pair to the form.
    TokenRequest& field(std::string_view name, std::string_view value);
};

// POSTs the form ("Accept: application/json") with the request's time-out. The
// request is used up: its form values and Basic password, and the encoded body,
// are wiped before this returns, on every path. The reply's body (tokens, when it
// succeeded) is the caller's to wipe.
std::expected<platform::http::Response, platform::http::Error> post(TokenRequest&& request);

}  // namespace halvix::application::sign_in::token_request
