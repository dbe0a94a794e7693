// The desktop application keeps its sidecar: when the child is killed
// from outside, the application reaps it, logs its end and starts a new one
// after its first back-off, and the port answers MCP again.
//
// The sidecar binds the application's fixed port, so this test is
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

constexpr std::uint16_t kSidecarPort = 33420;

// The application's sidecars: those below it whose command line names the script.
std::vector<ProcessEntry> sidecars_of(const AppProcess& app) {
    std::vector<ProcessEntry> sidecars;
    for (const ProcessEntry& entry : descendants(app.pid())) {
        if (command_line(entry.pid).find(kSidecarScript) != std::string::npos) sidecars.push_back(entry);
    }
    return sidecars;
}

class SidecarSupervision : public DesktopApplication {};

TEST_F(SidecarSupervision, DISABLED_KilledSidecarComesBack) {
    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    (void)panel_seen_while_starting(*app, 0, 0);
    const auto first = sidecars_of(*app);
    ASSERT_EQ(first.size(), 1u) << app->output();
    ASSERT_TRUE(test_support::answers_mcp_initialize(kSidecarPort)) << child_log();

    ASSERT_EQ(::kill(first[0].pid, SIGKILL), 0);
    // Reaped (no zombie left under the application), then a successor listens.
    EXPECT_TRUE(eventually([&] { return !still_there(first[0]); }, 30s)) << "the dead child was reaped";
    EXPECT_TRUE(eventually([&] { return occurrences(child_log(), kSidecarListening) == 2; }, 60s))
        << child_log();
    const auto second = sidecars_of(*app);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].started, first[0].started);
    EXPECT_TRUE(test_support::answers_mcp_initialize(kSidecarPort)) << child_log();
    EXPECT_NE(child_log().find("[WARN] MCP HTTP sidecar ended: signal 9 (SIGKILL); restarting in 1 s\n"),
              std::string::npos)
        << child_log();

    // The exit ends the successor and restarts nothing.
    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
