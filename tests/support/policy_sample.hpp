/*
 * Gives the fixed policy that several tests apply. Three tools are enforced, each with its
 * settings in a different shape: environment variables, TOML keys and settings keys. copilot is
 * listed as not enforced and has no tools entry.
 */
#pragma once
// A desktop policy for the three tools that the device-sync tests and its
// benchmark both apply.
#include "common/json.hpp"

namespace halvix::test_support {

// The literal is parsed anew on each call, so every caller gets its own value to change.
inline common::json::Json policy_json() {
    return common::json::Json::parse(R"({
      "version": "v7",
      "enforced": {"claude-code": true, "codex": true, "gemini-cli": true, "copilot": false},
      "overwriteForeignEndpoint": false,
      "onUserEdit": "REVERT",
      "tools": {
        "claude-code": {"tokenSource": "claude_code.otel",
                        "env": {"CLAUDE_CODE_ENABLE_TELEMETRY": "1",
                                "OTEL_EXPORTER_OTLP_ENDPOINT": "https://otel.example.com",
                                "OTEL_RESOURCE_ATTRIBUTES": "team=a"}},
        "codex": {"tokenSource": "codex.otel",
                  "toml": {"otel.environment": "prod", "otel.exporter.otlp-http.endpoint": "https://otel.example.com/v1/logs",
                           "otel.exporter.otlp-http.protocol": "binary"}},
        "gemini-cli": {"tokenSource": "gemini_cli.otel",
                       "settings": {"telemetry.enabled": true, "telemetry.otlpEndpoint": "https://otel.example.com"}}
      },
      "cowork": {"contentCapture": ["userPrompts"]},
      "desktop": {"userCanQuit": false},
      "managerUrl": "https://manager.example"
    })");
}

}  // namespace halvix::test_support
