// The protocol against the real sidecar of the staged application tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/json.hpp"
#include "infrastructure/sidecar_protocol/protocol.hpp"
#include "infrastructure/sidecar_protocol/stderr_reader.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"
#include "support/scoped_temp_dir.hpp"

namespace halvix::infrastructure::sidecar_protocol {
namespace {

using namespace std::chrono_literals;
using common::json::Json;
using domain::runtime::ReadySignal;

// HALVIX_APP_ROOT comes from the build. The test reads the node binary and the sidecar script from
// the tree under it, so it fails at the first assertions whenever that tree has not been staged.
const std::filesystem::path kAppRoot = HALVIX_APP_ROOT;

TEST(RealSidecar, AnswersFramesOfTheApplicationAndEndsWithItsInput) {
    const auto node = kAppRoot / "Contents" / "MacOS" / "halvix-node";
    const auto script = kAppRoot / "Contents" / "MacOS" / ".." / "Resources" / "sidecar" / "index.mjs";
    ASSERT_TRUE(std::filesystem::exists(node)) << node;
    ASSERT_TRUE(std::filesystem::is_regular_file(script)) << script;
    test_support::ScopedTempDir dir;

    platform::process::SpawnOptions options;
    options.executable = node;
    options.args = {script.string()};
    // Port 0 lets the sidecar's HTTP proxy take any free port. For that reason the log check at
    // the end matches only the address prefix and no port number.
    options.env_set = {{"HALVIX_MCP_HTTP_SERVER", "1"}, {"HALVIX_MCP_HTTP_PORT", "0"}};
    options.pipe_stdin = true;
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    auto child = platform::process::spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto [result_sender, results] = common::channel::make_channel<RuntimeApplyResult>();
    auto [ready_sender, ready] = common::channel::make_channel<ReadySignal>();
    auto [alive_sender, alive] = common::channel::make_channel<domain::runtime::AliveSignal>();
    // The reader takes ownership of the child's standard error and of all three senders. It runs
    // on its own thread, so the test thread can wait on the channels while frames are being
    // answered.
    SidecarStderrReader sorting{platform::pipe_io::OwnedFd(child->release_stderr()), std::move(result_sender),
                                std::move(ready_sender), dir.path(), dir / "desktop-v2.sqlite3"};
    sorting.alive = std::move(alive_sender);
    std::jthread reader(run_sidecar_stderr_reader, std::move(sorting));
    // It tells that it runs before any frame arrives.
    EXPECT_TRUE(std::holds_alternative<domain::runtime::AliveSignal>(alive.receive_for(60s)));

    const Json projection = {{"configs", Json::array()},      {"tools", Json::array()},
                             {"toolEmbeddings", Json::object()}, {"dynamicSearch", false},
                             {"policies", Json::object()}};
    PipeWriter writer(child->stdin_fd());
    // Beyond the integers a JavaScript number holds exactly.
    constexpr std::uint64_t kLarge = 9007199254740993ULL;
    ASSERT_TRUE(write_runtime_control_frame(writer, projection, kLarge));
    // The answer must carry the same id. This shows that the id crosses to the child and back
    // without being rounded to the nearest double.
    EXPECT_TRUE(wait_for_runtime_result(results, kLarge, 10s));
    EXPECT_TRUE(std::holds_alternative<ReadySignal>(ready.receive_for(60s)));

    // A projection whose configs member is not an array is answered as rejected under its own id.
    // The child keeps running, since the next steps still expect a clean exit.
    ASSERT_TRUE(write_runtime_control_frame(writer, Json{{"configs", "wrong"}}, kLarge + 1));
    EXPECT_EQ(wait_for_runtime_result(results, kLarge + 1, 10s), std::unexpected(std::string(kRuntimeRejected)));

    // End of input is what makes the sidecar exit, and status 0 shows that it ends cleanly. Its
    // standard error then closes, the reader returns, and join does not block.
    child->close_stdin();
    EXPECT_EQ(child->wait(), 0);
    reader.join();
    // The reader writes ordinary standard-error lines to this file in the temporary directory. The
    // listening line must be there, and the started marker must not.
    std::ifstream log(dir / "mcp-stdio-launcher.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("[INFO] Desktop v2 MCP HTTP proxy listening on 127.0.0.1:"), std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find(kStartedMarker), std::string::npos) << "the started marker is not logged";
}

}  // namespace
}  // namespace halvix::infrastructure::sidecar_protocol
