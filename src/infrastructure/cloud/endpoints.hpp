#pragma once
// The management server's endpoints: every path the system requests from the
// manager is written here, once. Paths are appended to the manager's API base
// (the API base of the manager target); each begins with "/".
//
//   GET  /api/desktop/v1/session                         the desktop session
//   GET  /api/desktop/v1/catalogs?limit=200[&cursor=C]   catalog pages
//   POST /api/internal/audit-logs                        audit upload
//   POST /api/desktop/v1/devices                         device registration (DPoP)
//   POST /api/desktop/v1/devices/{deviceId}/otlp-tokens  telemetry tokens (DPoP)
//   GET  /api/desktop/v1/policy                          desktop policy (DPoP, X-Halvix-Device-Id)
//   PUT  /api/desktop/v1/devices/{deviceId}/status       status report (DPoP)
//
// The sign-in uses "/auth/desktop/start" and "/api/auth/config" on the same base.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace halvix::infrastructure::cloud {

struct Endpoint {
    platform::http::Method method;
    std::string_view path;
};

// Prefix of the desktop API.
inline constexpr std::string_view kDesktopApiPrefix = "/api/desktop/v1";

inline constexpr Endpoint kDesktopSession{platform::http::Method::Get, "/api/desktop/v1/session"};
inline constexpr Endpoint kCatalogs{platform::http::Method::Get, "/api/desktop/v1/catalogs"};
inline constexpr Endpoint kAuditLogs{platform::http::Method::Post, "/api/internal/audit-logs"};
inline constexpr Endpoint kDeviceRegistration{platform::http::Method::Post, "/api/desktop/v1/devices"};
inline constexpr Endpoint kPolicy{platform::http::Method::Get, "/api/desktop/v1/policy"};
// These two name the device: build their paths with device_path().
inline constexpr Endpoint kDeviceOtlpTokens{platform::http::Method::Post, "/api/desktop/v1/devices/{deviceId}/otlp-tokens"};
inline constexpr Endpoint kDeviceStatus{platform::http::Method::Put, "/api/desktop/v1/devices/{deviceId}/status"};

// The sign-in's paths on the manager.
inline constexpr std::string_view kAuthDesktopStartPath = "/auth/desktop/start";
inline constexpr std::string_view kAuthConfigPath = "/api/auth/config";

// Size of one catalog page.
inline constexpr std::size_t kCatalogPageLimit = 200;

// Headers of the device requests.
inline constexpr std::string_view kDpopHeader = "DPoP";
inline constexpr std::string_view kDeviceIdHeader = "X-Halvix-Device-Id";

// The refusal of a device id that cannot go into a request.
inline constexpr std::string_view kInvalidDeviceId = "管理画面から受け取った端末IDが不正です";

// "/api/desktop/v1/catalogs?limit=200", and with a cursor "&cursor=" followed by
// the cursor percent-encoded (so that it stays one query value).
std::string catalog_page_path(const std::optional<std::string>& cursor);

// Whether a device id given by the manager may be used in a path or header: not
// empty, not "." or "..", valid UTF-8, and free of control characters (below
// U+0020, U+007F to U+009F).
[[nodiscard]] bool is_usable_device_id(std::string_view device_id);

// The path of a device endpoint with "{deviceId}" replaced by the id
// percent-encoded as one path segment; kInvalidDeviceId when the id is not usable.
std::expected<std::string, std::string> device_path(const Endpoint& endpoint, std::string_view device_id);

}  // namespace halvix::infrastructure::cloud
