#pragma once
// The manager's device endpoints (under "/api/desktop/v1"): every request carries
// the bearer token fetched once per sync run and a fresh DPoP proof of the device
// key; a non-2xx reply becomes a `Stop` (why the sync stops), read from the status
// and the reply's `code`; a reply that is not JSON reads as null.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/manager_sync/device_key.hpp"
#include "application/sign_in/manager_config.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tokens.hpp"
#include "common/json.hpp"

namespace halvix::application::handle {
struct AppHandle;
}

namespace halvix::application::manager_sync::device_sync {

inline constexpr std::string_view kConnectFailedPrefix = "管理画面に接続できませんでした: ";
inline constexpr std::string_view kUnexpectedShape = "管理画面の応答の形が想定と違います";
inline constexpr std::string_view kRequestFailedFormat = "管理画面への要求に失敗しました（HTTP {}）";

struct Stop {
    enum class Kind { NoSession, ManagerOutdated, Revoked, NotRegistered, Replaced, SessionRevoked, Stale, Message };
    Kind kind = Kind::Message;
    std::string message;  // with Message

    static Stop of(Kind kind) { return Stop{kind, {}}; }
    static Stop text(std::string message) { return Stop{Kind::Message, std::move(message)}; }
    friend bool operator==(const Stop&, const Stop&) = default;
};

struct ManagerRequest {
    std::string method;  // "GET", "POST" or "PUT"
    std::string url;
    std::string bearer;
    std::string proof;
    std::optional<std::string> device_id;
    std::optional<common::json::Json> body;
};

class ManagerClient {
public:
    virtual ~ManagerClient() = default;
    // The organisation profile's manager; none without an organisation profile.
    virtual std::expected<std::optional<sign_in::manager_config::ManagerTarget>, std::string> manager_target() = 0;
    // One request: the status and the body as JSON (null when empty or not JSON).
    virtual std::expected<std::pair<std::uint16_t, common::json::Json>, std::string> send(
        const ManagerRequest& request) = 0;
};

// The real transport, on the application's HTTP client.
class AppHandleManagerClient final : public ManagerClient {
public:
    explicit AppHandleManagerClient(const handle::AppHandle& app) : app_(app) {}
    std::expected<std::optional<sign_in::manager_config::ManagerTarget>, std::string> manager_target() override;
    std::expected<std::pair<std::uint16_t, common::json::Json>, std::string> send(const ManagerRequest& request) override;

private:
    const handle::AppHandle& app_;
};

// The `Stop` of a non-2xx reply.
Stop stop_for(std::uint16_t status, const common::json::Json& reply);

// The registration reply's four required strings.
struct RegisterResponse {
    std::string device_id;
    std::string organization_id;
    std::string organization_name;
    std::string owner_email;
    friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

std::expected<RegisterResponse, std::string> parse_register_response(const common::json::Json& value);
std::expected<tool_config::DesktopPolicy, std::string> parse_policy(const common::json::Json& value);
std::expected<tool_config::OtlpTokenResponse, std::string> parse_otlp_tokens(const common::json::Json& value);

// One sync run's caller: client, key, bearer token and the manager API base.
class Api {
public:
    Api(ManagerClient& client, const manager_sync::device_key::DeviceKey& key, std::string bearer, std::string base)
        : client_(client), key_(key), bearer_(std::move(bearer)), base_(std::move(base)) {}

    std::expected<common::json::Json, Stop> call(std::string_view method, std::string_view path,
                                                 const std::optional<common::json::Json>& body,
                                                 const std::optional<std::string>& device_id);

    // The four endpoints. Device ids from the manager are checked and encoded
    // before they go into a path or header.
    std::expected<RegisterResponse, Stop> register_device(const common::json::Json& body);
    std::expected<tool_config::OtlpTokenResponse, Stop> issue_tokens(std::string_view device_id);
    std::expected<tool_config::DesktopPolicy, Stop> fetch_policy(std::string_view device_id);
    std::expected<void, Stop> report_status(std::string_view device_id, const common::json::Json& body);

private:
    ManagerClient& client_;
    const manager_sync::device_key::DeviceKey& key_;
    std::string bearer_;
    std::string base_;
};

}  // namespace halvix::application::manager_sync::device_sync
