#pragma once
// One HTTP request to the manager with the user's bearer token (and, for the
// device endpoints, a DPoP proof and the device header), on the application's
// HTTP client: a fresh transfer per call, certificates always verified,
// redirects never followed, no "Expect: 100-continue", "Content-Length: 0" on a
// POST or PUT without a body, and header values with control characters refused
// before anything is sent.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/http/client.hpp"

namespace halvix::infrastructure::cloud {

// Bound of one whole manager request.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Largest reply body read from the manager; a larger one is a read error.
inline constexpr std::size_t kMaxReplyBytes = 8U * 1024U * 1024U;

// Holds the bearer token and the proof: never log it.
struct ManagerHttpRequest {
    platform::http::Method method = platform::http::Method::Get;
    std::string url;
    std::string bearer;
    std::optional<std::string> dpop;
    std::optional<std::string> device_id;  // sent as X-Halvix-Device-Id
    // Sent as compact JSON ("application/json"); object keys in byte order.
    std::optional<common::json::Json> body;
    std::chrono::milliseconds timeout = kRequestTimeout;
};

// The HTTP request that goes out for `request`.
platform::http::Request build_http_request(const ManagerHttpRequest& request);

// Sends it. Any status is a reply; only transport failures are errors (a
// time-out's text contains "timed out").
std::expected<platform::http::Response, platform::http::Error> send(const ManagerHttpRequest& request);

}  // namespace halvix::infrastructure::cloud
