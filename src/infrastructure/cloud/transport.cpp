/*
 * Turns a ManagerHttpRequest into the HTTP client's request and sends it. send only builds the
 * request and passes it on, so every manager call gets the same headers and the same reply cap.
 */
#include "infrastructure/cloud/transport.hpp"

#include "infrastructure/cloud/endpoints.hpp"

namespace halvix::infrastructure::cloud {

platform::http::Request build_http_request(const ManagerHttpRequest& request) {
    platform::http::Request out;
    out.method = request.method;
    out.url = request.url;
    out.timeout = request.timeout;
    out.max_reply_bytes = kMaxReplyBytes;
    // The Authorization header is set on every request; the proof, the device header and the JSON
    // body are added only when present.
    out.header("Authorization", "Bearer " + request.bearer);
    if (request.dpop) out.header(std::string(kDpopHeader), *request.dpop);
    if (request.device_id) out.header(std::string(kDeviceIdHeader), *request.device_id);
    if (request.body) out.json(*request.body);
    return out;
}

std::expected<platform::http::Response, platform::http::Error> send(const ManagerHttpRequest& request) {
    return platform::http::send(build_http_request(request));
}

}  // namespace halvix::infrastructure::cloud
