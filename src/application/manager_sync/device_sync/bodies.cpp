/*
 * Builds the JSON bodies and reports that a device sync sends to the manager. It also rewrites
 * Claude Code's OTEL_RESOURCE_ATTRIBUTES in a policy so that the device and app version are
 * tagged. The registration and status bodies are built on `json::Json` objects, whose keys come
 * out sorted. The reports are filtered through an in-use predicate and cut to fixed lengths before
 * they reach the status body.
 */
#include "application/manager_sync/device_sync/bodies.hpp"

#include <vector>

#include "common/encoding.hpp"
#include "common/utf8.hpp"

namespace halvix::application::manager_sync::device_sync {

namespace json = common::json;
using tool_config::Tool;
using tool_config::ToolReport;
using tool_config::ToolState;
using tool_config::needs_attention;

namespace {

constexpr std::string_view kResourceAttributes = "OTEL_RESOURCE_ATTRIBUTES";

// An input of nothing but white space gives an empty view, so the caller's `piece.empty()` test
// drops it.
std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// A missing text stays missing. The limit counts Unicode scalars, not bytes, so a cut never splits
// a multi-byte character.
std::optional<std::string> cut(const std::optional<std::string>& text, std::size_t limit) {
    if (!text) return std::nullopt;
    return std::string(common::utf8::truncate_scalars(*text, limit));
}

}  // namespace

json::Json registration_body(std::string_view installation_id, const DeviceInfo& device,
                             const std::optional<std::string>& previous_installation_id) {
    json::Json body = json::Json::object();
    body["installationId"] = std::string(installation_id);
    body["name"] = device.name;
    body["platform"] = device.platform;
    body["osVersion"] = device.os_version;
    body["appVersion"] = device.app_version;
    if (device.machine_id) body["machineId"] = *device.machine_id;
    if (previous_installation_id) body["previousInstallationId"] = *previous_installation_id;
    return body;
}

tool_config::DesktopPolicy with_resource_attributes(tool_config::DesktopPolicy policy, std::string_view device_id,
                                                    std::string_view app_version) {
    auto& env = policy.tools.claude_code.env;
    std::vector<std::string> pieces;
    // Splits the existing value on commas and trims each piece. An empty piece, or one whose key
    // (the text before '=', or the whole piece when it has no '=') is one of the two attributes
    // added below, is dropped. Example: "a=1, ,halvix.device.id=old" keeps only "a=1".
    if (auto found = env.find(std::string(kResourceAttributes)); found != env.end()) {
        std::string_view rest = found->second;
        for (;;) {
            const auto comma = rest.find(',');
            const std::string_view piece = trim(rest.substr(0, comma));
            const std::string_view key = piece.substr(0, piece.find('='));
            if (!piece.empty() && key != kDeviceIdAttribute && key != kAppVersionAttribute) {
                pieces.emplace_back(piece);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // The two attributes always go last, so the example gives
    // "a=1,halvix.device.id=<id>,halvix.app.version=<ver>". With no earlier value, only these two
    // pieces are written.
    pieces.push_back(std::string(kDeviceIdAttribute) + "=" + common::encoding::percent_encode(device_id));
    pieces.push_back(std::string(kAppVersionAttribute) + "=" + common::encoding::percent_encode(app_version));
    std::string joined;
    for (const auto& piece : pieces) {
        if (!joined.empty()) joined += ',';
        joined += piece;
    }
    env[std::string(kResourceAttributes)] = std::move(joined);
    return policy;
}

tool_config::ReportsMap report_tools(const tool_config::ReportsMap& applied,
                                     const std::function<bool(Tool)>& in_use) {
    tool_config::ReportsMap out;
    for (const auto& [tool, report] : applied) {
        // A tool in use, or one whose state needs attention, keeps its state with its texts cut.
        // Any other tool is sent as NotDetected, keeping only its observation time.
        if (in_use(tool) || needs_attention(report.state)) {
            out[tool] = ToolReport{report.state, cut(report.detail, kReportDetailLimit),
                                   cut(report.foreign_endpoint, kReportForeignEndpointLimit), report.observed_at};
        } else {
            out[tool] = ToolReport{ToolState::NotDetected, std::nullopt, std::nullopt, report.observed_at};
        }
    }
    return out;
}

tool_config::ReportsMap report_tools(const tool_config::ReportsMap& applied, const tool_config::ToolPaths& paths) {
    return report_tools(applied, [&](Tool tool) { return paths.is_in_use(tool); });
}

json::Json status_body(const DeviceInfo& device, std::string_view policy_version,
                       const tool_config::ReportsMap& reports, const tool_config::cowork::CoworkObservation& cowork,
                       const std::optional<tool_config::copilot::CopilotObservation>& copilot) {
    // Json objects keep their keys sorted, so converting the ordered forms sorts
    // every level.
    json::Json tools = json::Json::object();
    // Each report is converted from its ordered form into `Json`, so its keys are sorted too.
    for (const auto& [tool, report] : reports) tools[std::string(tool_config::to_text(tool))] = json::Json(report.to_json());
    json::Json body = json::Json::object();
    body["appVersion"] = device.app_version;
    body["policyVersion"] = std::string(policy_version);
    body["tools"] = std::move(tools);
    body["cowork"] = json::Json(cowork.to_json());
    if (copilot) body["copilot"] = json::Json(copilot->to_json());
    if (device.machine_id) body["machineId"] = *device.machine_id;
    return body;
}

}  // namespace halvix::application::manager_sync::device_sync
