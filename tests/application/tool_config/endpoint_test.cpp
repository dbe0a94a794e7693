// The rules for telemetry endpoints written into the tools.
#include <gtest/gtest.h>

#include "application/tool_config/config_doc.hpp"

namespace halvix::application::tool_config {
namespace {

TEST(AllowedEndpoint, Table) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://otel.example.com", true},
        {"https://otel.example.com:4318/v1/logs", true},
        {"HTTPS://OTEL.example.com", true},
        {"https://user@otel.example.com", false},
        {"https://:secret@otel.example.com", false},
        {"https://user:secret@otel.example.com", false},
        {"https://otel.example.com/?a=1", false},
        {"https://otel.example.com/?", false},
        {"https://otel.example.com/#top", false},
        {"https://otel.example.com/#", false},
        {"http://127.0.0.1:4318", true},
        {"http://127.0.0.2:4318/v1", true},
        {"http://127.1", true},  // the URL reader writes it as 127.0.0.1
        {"http://localhost:4318", true},
        {"http://LOCALHOST", true},
        {"http://[::1]:4318", true},
        {"http://10.0.0.5:4318", false},
        {"http://128.0.0.1", false},
        {"http://localhost.example.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://[::2]", false},
        {"http://127.0.0.1/?x", false},
        {"ftp://otel.example.com", false},
        {"file:///tmp/otel", false},
        {"otel.example.com", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [text, allowed] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_allowed_endpoint(text), allowed);
    }
}

TEST(LegacyLocalEndpoint, Table) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"http://127.0.0.1:33419", true},
        {"http://localhost:33419/v1/metrics", true},
        {"https://localhost:33419", true},
        {"grpc://127.0.0.1:33419/x", true},
        {"http://127.0.0.1:4318", false},
        {"http://127.0.0.1", false},
        {"http://localhost", false},
        {"http://127.0.0.2:33419", false},
        {"http://example.com:33419", false},
        {"127.0.0.1:33419", false},
        {"not a url", false},
    };
    for (const auto& [text, legacy] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ownership::is_legacy_local_endpoint(text), legacy);
    }
}

}  // namespace
}  // namespace halvix::application::tool_config
