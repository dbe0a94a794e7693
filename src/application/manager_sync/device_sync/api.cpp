/*
 * Client for the manager's device endpoints. `AppHandleManagerClient` turns a `ManagerRequest`
 * into an HTTP request that carries the bearer, the DPoP proof, the optional device id and the
 * application's timeout, and reads the body as JSON. `Api::call` joins the base and path, signs a
 * proof for that exact URL and bearer, and sends it through the `ManagerClient` interface. It
 * returns the JSON on 2xx and a `Stop` from `stop_for` otherwise. The endpoint methods build or
 * check the device id, call, and parse the reply into typed values; a reply of the wrong shape
 * becomes `kUnexpectedShape`.
 */
#include "application/manager_sync/device_sync/api.hpp"

#include <fmt/format.h>

#include "application/handle/app_handle.hpp"
#include "application/sign_in/profile.hpp"
#include "common/try.hpp"
#include "infrastructure/cloud/endpoints.hpp"
#include "infrastructure/cloud/manager_reply.hpp"
#include "infrastructure/cloud/transport.hpp"
#include "infrastructure/sqlite/database.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace json = common::json;
namespace cloud = infrastructure::cloud;

namespace {

// The match is exact: any other text, including lower-case "post", is sent as GET.
platform::http::Method method_of(std::string_view method) {
    if (method == "POST") return platform::http::Method::Post;
    if (method == "PUT") return platform::http::Method::Put;
    return platform::http::Method::Get;
}

std::string_view method_text(const cloud::Endpoint& endpoint) { return platform::http::method_name(endpoint.method); }

// The deserializer's own error text is dropped; every shape failure reads as `kUnexpectedShape`.
template <class T>
std::expected<T, std::string> shape(std::expected<T, std::string> read) {
    if (!read) return std::unexpected(std::string(kUnexpectedShape));
    return read;
}

}  // namespace

std::expected<std::optional<sign_in::manager_config::ManagerTarget>, std::string> AppHandleManagerClient::manager_target() {
    return sign_in::profile::read_organization_manager_target(*app_.database);
}

std::expected<std::pair<std::uint16_t, json::Json>, std::string> AppHandleManagerClient::send(
    const ManagerRequest& request) {
    cloud::ManagerHttpRequest out;
    out.method = method_of(request.method);
    out.url = request.url;
    out.bearer = request.bearer;
    out.dpop = request.proof;
    out.device_id = request.device_id;
    out.body = request.body;
    out.timeout = app_.manager_request_timeout;
    auto response = cloud::send(out);
    if (!response) {
        // With no reply started or no status, the failure is a connection error: the prefix
        // followed by the transport's message.
        if (!response.error().reply_started || !response.error().status) {
            return std::unexpected(std::string(kConnectFailedPrefix) + response.error().message);
        }
        // The head arrived but the body did not: an empty body.
        return std::pair<std::uint16_t, json::Json>(*response.error().status, json::Json(nullptr));
    }
    // A body that is not JSON becomes null. `stop_for` then finds no `code` or `message` and falls
    // back to the generic status text.
    auto parsed = json::parse(response->body);
    return std::pair<std::uint16_t, json::Json>(response->status, parsed ? std::move(*parsed) : json::Json(nullptr));
}

// A `Stop` kind needs both the status and the code to match a row. For example, 401 with
// "SESSION_REVOKED" gives SessionRevoked, while 401 with "DEVICE_REVOKED" matches no row. A 404
// without a string code is read as ManagerOutdated. A 404 with an unknown code falls through to
// the message text.
Stop stop_for(std::uint16_t status, const json::Json& reply) {
    const json::Json* code = cloud::member(reply, "code");
    if (code != nullptr && code->is_string()) {
        const auto& text = code->get_ref<const std::string&>();
        struct Row {
            std::uint16_t status;
            std::string_view code;
            Stop::Kind kind;
        };
        static constexpr Row kRows[] = {
            {401, "SESSION_REVOKED", Stop::Kind::SessionRevoked}, {401, "DEVICE_KEY_MISMATCH", Stop::Kind::NotRegistered},
            {403, "DEVICE_REVOKED", Stop::Kind::Revoked},          {404, "DEVICE_NOT_FOUND", Stop::Kind::NotRegistered},
            {409, "DEVICE_REPLACED", Stop::Kind::Replaced},
        };
        for (const auto& row : kRows) {
            if (row.status == status && row.code == text) return Stop::of(row.kind);
        }
    } else if (status == 404) {
        return Stop::of(Stop::Kind::ManagerOutdated);
    }
    // With no usable message, the text is the status format, for example 500 gives "…（HTTP 500）".
    if (auto message = cloud::server_message(cloud::member(reply, "message"))) return Stop::text(std::move(*message));
    // `fmt::runtime` is needed because the format string is a `string_view` constant rather than a
    // literal checked at compile time.
    return Stop::text(fmt::format(fmt::runtime(kRequestFailedFormat), status));
}

// Each field falls back to "" so that every field is read. `r.ok()` then rejects the reply if any
// of the four is missing or not a string.
std::expected<RegisterResponse, std::string> parse_register_response(const json::Json& value) {
    json::RecordReader r(value);
    RegisterResponse out;
    out.device_id = r.required<std::string>("deviceId").value_or("");
    out.organization_id = r.required<std::string>("organizationId").value_or("");
    out.organization_name = r.required<std::string>("organizationName").value_or("");
    out.owner_email = r.required<std::string>("ownerEmail").value_or("");
    if (!r.ok()) return std::unexpected(std::string(kUnexpectedShape));
    return out;
}

std::expected<tool_config::DesktopPolicy, std::string> parse_policy(const json::Json& value) {
    return shape(tool_config::DesktopPolicy::deserialize(value));
}

std::expected<tool_config::OtlpTokenResponse, std::string> parse_otlp_tokens(const json::Json& value) {
    return shape(tool_config::OtlpTokenResponse::deserialize(value));
}

// The proof is made for the full URL, not the path, so `base_` must be the same base the request
// is sent to.
std::expected<json::Json, Stop> Api::call(std::string_view method, std::string_view path,
                                          const std::optional<json::Json>& body,
                                          const std::optional<std::string>& device_id) {
    const std::string url = base_ + std::string(path);
    auto proof = key_.proof(method, url, bearer_);
    // Proof and transport failures become `Message` stops. Only a reply with a status reaches
    // `stop_for`.
    if (!proof) return std::unexpected(Stop::text(std::move(proof.error())));
    ManagerRequest request{std::string(method), url, bearer_, std::move(*proof), device_id, body};
    auto reply = client_.send(request);
    if (!reply) return std::unexpected(Stop::text(std::move(reply.error())));
    // The range 200 to 299 is inclusive, and a 2xx reply with an empty or non-JSON body is
    // returned as null.
    if (reply->first >= 200 && reply->first <= 299) return std::move(reply->second);
    return std::unexpected(stop_for(reply->first, reply->second));
}

std::expected<RegisterResponse, Stop> Api::register_device(const json::Json& body) {
    // Registration sends no device id, because the id comes back in its reply.
    auto reply = call(method_text(cloud::kDeviceRegistration), cloud::kDeviceRegistration.path, body, std::nullopt);
    HALVIX_TRY(reply);
    auto parsed = parse_register_response(*reply);
    if (!parsed) return std::unexpected(Stop::text(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<tool_config::OtlpTokenResponse, Stop> Api::issue_tokens(std::string_view device_id) {
    // `device_path` checks and encodes the id before it enters the path. A rejected id becomes a
    // `Message` stop without any request being sent.
    auto path = cloud::device_path(cloud::kDeviceOtlpTokens, device_id);
    if (!path) return std::unexpected(Stop::text(std::move(path.error())));
    auto reply = call(method_text(cloud::kDeviceOtlpTokens), *path, std::nullopt, std::nullopt);
    HALVIX_TRY(reply);
    auto parsed = parse_otlp_tokens(*reply);
    if (!parsed) return std::unexpected(Stop::text(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<tool_config::DesktopPolicy, Stop> Api::fetch_policy(std::string_view device_id) {
    // Here the id goes in a header rather than a path, so it is checked directly with the same
    // usability test.
    if (!cloud::is_usable_device_id(device_id)) return std::unexpected(Stop::text(std::string(cloud::kInvalidDeviceId)));
    auto reply = call(method_text(cloud::kPolicy), cloud::kPolicy.path, std::nullopt, std::string(device_id));
    HALVIX_TRY(reply);
    auto parsed = parse_policy(*reply);
    if (!parsed) return std::unexpected(Stop::text(std::move(parsed.error())));
    return std::move(*parsed);
}

// Only the status matters: a 2xx reply's body is discarded.
std::expected<void, Stop> Api::report_status(std::string_view device_id, const json::Json& body) {
    auto path = cloud::device_path(cloud::kDeviceStatus, device_id);
    if (!path) return std::unexpected(Stop::text(std::move(path.error())));
    auto reply = call(method_text(cloud::kDeviceStatus), *path, body, std::nullopt);
    HALVIX_TRY(reply);
    return {};
}

}  // namespace halvix::application::manager_sync::device_sync
