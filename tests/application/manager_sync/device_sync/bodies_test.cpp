/*
 * Checks the pure builders behind device-sync request bodies. with_resource_attributes rewrites
 * Claude Code's OTEL_RESOURCE_ATTRIBUTES. report_tools filters and trims per-tool reports before
 * they are sent. registration_body and status_body are compared byte for byte through
 * dump_compact. Every test is table-driven, and SCOPED_TRACE names the failing case.
 */
#include <gtest/gtest.h>

#include "application/manager_sync/device_sync/bodies.hpp"

namespace halvix::application::manager_sync::device_sync {
namespace {

namespace json = common::json;
using tool_config::Tool;
using tool_config::ToolReport;
using tool_config::ToolState;

// A single observation time is shared by every report, so whole ToolReport values can be compared
// for equality.
constexpr const char* kAt = "2026-01-01T00:00:00+00:00";

// Existing comma-separated pieces are trimmed, empty pieces are dropped, and any piece whose key
// is exactly halvix.device.id or halvix.app.version is removed. The fresh pairs are then appended
// with percent-encoded values: "dev 1" becomes dev%201. Look-alikes such as halvix.device.idx=2
// and an empty key "=v" survive because only exact keys match.
TEST(DeviceSyncBodies, ResourceAttributesReplaceOurPiecesAndKeepTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        const char* device_id;
        const char* version;
        const char* expected;
    };
    // In the last case each UTF-8 byte of the non-ASCII text is percent-encoded, and so are '/'
    // (%2F) and '+' (%2B).
    const std::vector<Case> cases = {
        {"absent", std::nullopt, "dev-1", "1.4.0", "halvix.device.id=dev-1,halvix.app.version=1.4.0"},
        {"pieces trimmed, ours and empty ones dropped", "team=a, halvix.device.id=old,,x=1", "dev 1", "1.4.0",
         "team=a,x=1,halvix.device.id=dev%201,halvix.app.version=1.4.0"},
        {"keys without a value and look-alikes", " halvix.app.version ,halvix.device.idx=2,=v,  ", "d", "2.0",
         "halvix.device.idx=2,=v,halvix.device.id=d,halvix.app.version=2.0"},
        {"non-ASCII and reserved bytes encoded", "a=b", "端末/1", "1.0+β",
         "a=b,halvix.device.id=%E7%AB%AF%E6%9C%AB%2F1,halvix.app.version=1.0%2B%CE%B2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_config::DesktopPolicy policy;
        policy.version = "v1";
        // A second env entry is present so the final equality proves that entries other than the
        // attributes pass through untouched.
        policy.tools.claude_code.env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "https://otel.example";
        if (c.existing) policy.tools.claude_code.env["OTEL_RESOURCE_ATTRIBUTES"] = *c.existing;
        auto out = with_resource_attributes(policy, c.device_id, c.version);
        EXPECT_EQ(out.tools.claude_code.env.at("OTEL_RESOURCE_ATTRIBUTES"), c.expected);
        // The attribute is erased from both the output and the input, so any other difference
        // between the two policies fails the comparison.
        out.tools.claude_code.env.erase("OTEL_RESOURCE_ATTRIBUTES");
        policy.tools.claude_code.env.erase("OTEL_RESOURCE_ATTRIBUTES");
        EXPECT_EQ(out, policy);  // nothing else changes
    }
}

// A tool that is not in use is reported as NotDetected with no detail or endpoint, unless its
// state is WriteFailed, UserEdited or ToolOutdated. Every report that is kept is trimmed: the
// detail to 500 characters and the endpoint to 1000.
TEST(DeviceSyncBodies, ReportedToolsHideUnusedToolsUnlessTheyNeedAttention) {
    // 499 ASCII bytes followed by multi-byte text put the 500-character cut inside the Japanese
    // part. The expected result keeps exactly one whole character after the 499 'a's, so the limit
    // counts characters, not bytes.
    const std::string long_detail = std::string(499, 'a') + "詳細だよ";
    const std::string long_endpoint = "https://" + std::string(1200, 'e');
    struct Case {
        const char* name;
        ToolState state;
        bool in_use;
        ToolReport expected;
    };
    const std::vector<Case> cases = {
        {"configured, in use", ToolState::Configured, true,
         {ToolState::Configured, long_detail.substr(0, 499) + "詳", long_endpoint.substr(0, 1000), kAt}},
        {"configured, not in use", ToolState::Configured, false, {ToolState::NotDetected, std::nullopt, std::nullopt, kAt}},
        {"reverted, not in use", ToolState::Reverted, false, {ToolState::NotDetected, std::nullopt, std::nullopt, kAt}},
        {"overwritten, not in use", ToolState::Overwritten, false, {ToolState::NotDetected, std::nullopt, std::nullopt, kAt}},
        {"writeFailed, not in use", ToolState::WriteFailed, false,
         {ToolState::WriteFailed, long_detail.substr(0, 499) + "詳", long_endpoint.substr(0, 1000), kAt}},
        {"userEdited, not in use", ToolState::UserEdited, false,
         {ToolState::UserEdited, long_detail.substr(0, 499) + "詳", long_endpoint.substr(0, 1000), kAt}},
        {"toolOutdated, not in use", ToolState::ToolOutdated, false,
         {ToolState::ToolOutdated, long_detail.substr(0, 499) + "詳", long_endpoint.substr(0, 1000), kAt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool_config::ReportsMap applied{{Tool::Codex, {c.state, long_detail, long_endpoint, kAt}}};
        // The in-use predicate is asked only about tools present in the map, so here it only ever
        // sees Codex.
        auto reported = report_tools(applied, [&](Tool tool) {
            EXPECT_EQ(tool, Tool::Codex);
            return c.in_use;
        });
        ASSERT_EQ(reported.size(), 1U);
        EXPECT_EQ(reported.at(Tool::Codex), c.expected);
    }
}

// registration_body sorts its keys and adds machineId only when set and previousInstallationId
// only when passed. status_body keys tools by their hyphenated names and omits a null detail or
// endpoint. It leaves copilot out when given nullopt and renders a default CoworkObservation as
// contentCapture null with installed false.
TEST(DeviceSyncBodies, RegistrationAndStatusBodiesByteForByte) {
    DeviceInfo device{"Hanako の Mac", "14.5", "1.4.0", std::nullopt};
    EXPECT_EQ(json::dump_compact(registration_body("inst-1", device, std::nullopt)),
              R"({"appVersion":"1.4.0","installationId":"inst-1","name":"Hanako の Mac","osVersion":"14.5",)"
              R"("platform":"macos"})");
    device.machine_id = "mid-9";
    EXPECT_EQ(json::dump_compact(registration_body("inst-2", device, "inst-1")),
              R"({"appVersion":"1.4.0","installationId":"inst-2","machineId":"mid-9","name":"Hanako の Mac",)"
              R"("osVersion":"14.5","platform":"macos","previousInstallationId":"inst-1"})");

    tool_config::ReportsMap reports{
        {Tool::ClaudeCode, {ToolState::UserEdited, "編集されています", "https://other.example", kAt}},
        {Tool::GeminiCli, {ToolState::NotDetected, std::nullopt, std::nullopt, kAt}},
    };
    // Cowork is marked installed with one content-capture kind, which becomes a one-element array
    // in the body.
    tool_config::cowork::CoworkObservation cowork{true, std::vector<std::string>{"userPrompts"}};
    // A Copilot settings mismatch with headersProvider false renders as
    // {"headersProvider":false,"settings":"mismatch"}.
    tool_config::copilot::CopilotObservation copilot{tool_config::copilot::SettingsState::Mismatch, false};
    EXPECT_EQ(json::dump_compact(status_body(device, "v3", reports, cowork, copilot)),
              R"({"appVersion":"1.4.0","copilot":{"headersProvider":false,"settings":"mismatch"},)"
              R"("cowork":{"contentCapture":["userPrompts"],"installed":true},"machineId":"mid-9","policyVersion":"v3",)"
              R"("tools":{"claude-code":{"detail":"編集されています","foreignEndpoint":"https://other.example",)"
              R"("observedAt":"2026-01-01T00:00:00+00:00","state":"userEdited"},)"
              R"("gemini-cli":{"observedAt":"2026-01-01T00:00:00+00:00","state":"notDetected"}}})");
    // With machine_id reset, the second status body drops the machineId key entirely instead of
    // writing null.
    device.machine_id.reset();
    EXPECT_EQ(json::dump_compact(status_body(device, "v3", {}, tool_config::cowork::CoworkObservation{}, std::nullopt)),
              R"({"appVersion":"1.4.0","cowork":{"contentCapture":null,"installed":false},"policyVersion":"v3",)"
              R"("tools":{}})");
}

}  // namespace
}  // namespace halvix::application::manager_sync::device_sync
