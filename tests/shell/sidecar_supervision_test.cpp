// The desktop application keeps its sidecar: when the child is killed
// from outside, the application reaps it, logs its end and starts a new one
// after its first back-off, and the port answers MCP again.
//
// The sidecar binds the application's fixed port, so this test is
// disabled in the discovered list and registered apart (tests/CMakeLists.txt):
// as root each in a network namespace of its own, else holding the port's
// resource lock.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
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

// A runtime that ends at once the first time and takes 8 s before the sidecar
// starts the second time: the application tries the start again after its
// first back-off, counts the wait for the answer from the sidecar's first
// line, and the port answers MCP with nobody's help.
TEST_F(SidecarSupervision, DISABLED_FailedStartIsTriedAgain) {
    const fs::path tree = home / "Halvix" / "Contents";
    fs::create_directories(tree / "MacOS");
    for (const char* program : {"halvix", "halvix-window"}) {
        fs::copy_file(fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / program, tree / "MacOS" / program);
    }
    fs::create_directory_symlink(fs::path(HALVIX_APP_ROOT) / "Contents" / "Resources", tree / "Resources");
    const fs::path node = fs::canonical(fs::path(HALVIX_APP_ROOT) / "Contents" / "MacOS" / "halvix-node");
    const fs::path starts = home / "runtime-starts";
    {
        std::ofstream stand_in(tree / "MacOS" / "halvix-node");
        stand_in << "#!/bin/bash\n"
                 << "echo start >> '" << starts.string() << "'\n"
                 << "n=$(wc -l < '" << starts.string() << "')\n"
                 << "if [ \"$n\" = 1 ]; then exit 3; fi\n"
                 << "if [ \"$n\" = 2 ]; then sleep 8; fi\n"
                 << "exec '" << node.string() << "' \"$@\"\n";
    }
    fs::permissions(tree / "MacOS" / "halvix-node", fs::perms::owner_all);
    executable = tree / "MacOS" / "halvix";

    auto app = launch({"--hidden-startup"});
    ASSERT_TRUE(app);
    (void)panel_seen_while_starting(*app, 0, 0);
    EXPECT_TRUE(test_support::answers_mcp_initialize(kSidecarPort)) << child_log();
    EXPECT_EQ(occurrences(read_file(starts), "start"), 2u);
    const std::string log = child_log();
    // The first start may be the background start's (then tried again after
    // 1 s) or a refresh's that came first (then the background start follows).
    EXPECT_NE(log.find("[WARN] MCP HTTP sidecar is not running: MCP HTTP sidecar ended during its start: exit code 3"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("MCP runtime更新の確認が5秒以内に完了しませんでした"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, kSidecarListening), 1u) << log;
    terminate(*app);
}

}  // namespace
}  // namespace halvix::test_shell
