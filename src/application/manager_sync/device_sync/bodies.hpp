#pragma once
// What one device sync sends to the manager: the device's description, the
// registration body, the resource attributes added to Claude Code's telemetry,
// the tool reports as the manager sees them and the status body.
//
// The registration and status bodies are JSON objects with their keys sorted at
// every level (tool reports included), unlike the stored record and the page,
// which keep the reports' declared field order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "application/tool_config/copilot.hpp"
#include "application/tool_config/cowork.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tools.hpp"
#include "common/json.hpp"

namespace halvix::application::manager_sync::device_sync {

inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kDeviceIdAttribute = "halvix.device.id";
inline constexpr std::string_view kAppVersionAttribute = "halvix.app.version";
inline constexpr std::size_t kReportDetailLimit = 500;
inline constexpr std::size_t kReportForeignEndpointLimit = 1000;

struct DeviceInfo {
    std::string name;
    std::string os_version;
    std::string app_version;
    std::optional<std::string> machine_id;
    std::string platform = std::string(kPlatform);
    friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

    // This machine: its display name, the system's version (os-release),
    // `app_version`, and the machine identifier when there is one.
    static DeviceInfo detect(std::string_view app_version);
};

inline constexpr std::string_view kUnknownOsVersion = "unknown";
inline constexpr std::size_t kOsVersionLimit = 64;

// The system's version from an os-release text: its VERSION_ID with invalid
// UTF-8 replaced, trimmed and cut to 64 characters; "unknown" without a text,
// without the key, or when nothing but white space is left.
std::string os_version_from_os_release(const std::optional<std::string>& file_text);

// {installationId, name, platform, osVersion, appVersion, machineId?, previousInstallationId?}.
common::json::Json registration_body(std::string_view installation_id, const DeviceInfo& device,
                                     const std::optional<std::string>& previous_installation_id);

// The policy with "halvix.device.id" and "halvix.app.version" (percent-encoded)
// appended to Claude Code's OTEL_RESOURCE_ATTRIBUTES, replacing earlier pieces of
// the same keys; empty pieces are dropped and the others trimmed.
tool_config::DesktopPolicy with_resource_attributes(tool_config::DesktopPolicy policy, std::string_view device_id,
                                                    std::string_view app_version);

// The applied reports as the manager sees them: a tool not in use is reported as
// "notDetected" (only its observation time kept) unless its state is one that
// needs the organisation's attention; details are cut to 500 characters and
// foreign endpoints to 1,000.
tool_config::ReportsMap report_tools(const tool_config::ReportsMap& applied,
                                     const std::function<bool(tool_config::Tool)>& in_use);
tool_config::ReportsMap report_tools(const tool_config::ReportsMap& applied, const tool_config::ToolPaths& paths);

// {appVersion, policyVersion, tools, cowork, copilot?, machineId?}, sorted.
common::json::Json status_body(const DeviceInfo& device, std::string_view policy_version,
                               const tool_config::ReportsMap& reports,
                               const tool_config::cowork::CoworkObservation& cowork,
                               const std::optional<tool_config::copilot::CopilotObservation>& copilot);

}  // namespace halvix::application::manager_sync::device_sync
