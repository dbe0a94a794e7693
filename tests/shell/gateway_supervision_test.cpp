// The desktop application keeps its gateway child: when the child is killed
// from outside, the application reaps it, logs its end and starts a new one
// after its first back-off, and the port answers MCP again.
//
// The gateway child binds the application's fixed port, so this test is
// disabled in the discovered list and registered apart with the port's
// resource lock (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/desktop_application.hpp"
#include "support/mcp_probe.hpp"

namespace halvix::test_shell {
namespace {

constexpr std::uint16_t kGatewayPort = 33420;

// The application's gateway children: those below it whose command line names the script.
std::vector<ProcessEntry> gateway_children(const AppProcess& app) {
    std::vector<ProcessEntry> gateways;
    for (const ProcessEntry& entry : descendants(app.pid())) {
        if (command_line(entry.pid).find(kGatewayScript) != std::string::npos) gateways.push_back(entry);
    }
    return gateways;
}

class GatewaySupervision : public DesktopApplication {};

TEST_F(GatewaySupervision, DISABLED_KilledGatewayChildComesBack) {
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    (void)panel_seen_while_starting(*app, 0, 0);
    const auto first = gateway_children(*app);
    ASSERT_EQ(first.size(), 1u) << app->output();
    ASSERT_TRUE(test_support::answers_mcp_initialize(kGatewayPort)) << launcher_log();

    ASSERT_EQ(::kill(first[0].pid, SIGKILL), 0);
    // Reaped (no zombie left under the application), then a successor listens.
    EXPECT_TRUE(eventually([&] { return !still_there(first[0]); }, 30s)) << "the dead child was reaped";
    EXPECT_TRUE(eventually([&] { return occurrences(launcher_log(), kGatewayListening) == 2; }, 60s))
        << launcher_log();
    const auto second = gateway_children(*app);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].started, first[0].started);
    EXPECT_TRUE(test_support::answers_mcp_initialize(kGatewayPort)) << launcher_log();
    EXPECT_NE(launcher_log().find("[WARN] MCP HTTP sidecar ended: signal 9 (SIGKILL); restarting in 1 s\n"),
              std::string::npos)
        << launcher_log();

    // The exit ends the successor and restarts nothing.
    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
